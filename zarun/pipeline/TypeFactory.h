#pragma once
// The one shape of every family's factory: a table of exact type strings (no
// trimming, no case folding) to makers, in the order the family lists them.
// A type string whose member is not part of this build has a null maker and
// gives null, like a string the family does not know.
//
//   static const TypeFactory<Segmentor, const ZarunCache&> factory({
//       {"FGC_BUILDER", make<FGCBuilder>},
//       {"STACKED_FGC", nullptr},   // not part of this build
//   });
//   std::unique_ptr<Segmentor> s = factory.create(type, cache);
//
// Inside the engine the result is owned by a std::unique_ptr; a family whose
// published signature hands out a raw owning pointer releases it there and
// says in its header that the caller frees it.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvern_sdk::zarun {

template <typename Base, typename... Args>
class TypeFactory {
public:
    using Maker = std::unique_ptr<Base> (*)(Args...);

    struct Entry {
        std::string type;
        Maker make;
    };

    TypeFactory(std::initializer_list<Entry> entries) : m_entries(entries) {}

    // Null for an unknown string or a member not in this build.
    std::unique_ptr<Base> create(const std::string& type, Args... args) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.type == type) {
                return entry.make ? entry.make(std::forward<Args>(args)...) : nullptr;
            }
        }
        return nullptr;
    }

    // Position of `type` in the table, or -1.
    int indexOf(const std::string& type) const
    {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].type == type) return static_cast<int>(i);
        }
        return -1;
    }

    const std::vector<Entry>& entries() const { return m_entries; }

    // A maker for the common case of a member built from the same arguments.
    template <typename Member>
    static std::unique_ptr<Base> make(Args... args)
    {
        return std::make_unique<Member>(std::forward<Args>(args)...);
    }

private:
    std::vector<Entry> m_entries;
};

} // namespace halvern_sdk::zarun
