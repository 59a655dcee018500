/*
 * Maps the two wake-up detector type strings to their classes in one table, built on first use and
 * shared afterwards; createGestureDetector looks a string up there with the caller's cache.
 */
#include "zarun/scales/algos/GestureDetector.h"

#include "zarun/scales/algos/HogDetector.h"
#include "zarun/scales/algos/OFTrajectoryCWD.h"

namespace halvern_sdk::algos {

const GestureDetector::Factory& GestureDetector::factory()
{
    static const Factory table({
        {"HOG_WAKEUP_DETECTOR", Factory::make<HogDetector>},
        {"OF_WAKEUP_DETECTOR", Factory::make<OFTrajectoryCWD>},
    });
    return table;
}

std::shared_ptr<GestureDetector> createGestureDetector(std::string type, const zarun::ZarunCache& cache)
{
    return GestureDetector::factory().create(type, cache);
}

} // namespace halvern_sdk::algos
