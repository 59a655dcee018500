#include "zarun/scales/algos/GestureDetector.h"

#include "zarun/scales/algos/OFTrajectoryCWD.h"

namespace halvern_sdk::algos {

const GestureDetector::Factory& GestureDetector::factory()
{
    // The HOG detector is not part of this build and gives null.
    static const Factory table({
        {"HOG_WAKEUP_DETECTOR", nullptr},
        {"OF_WAKEUP_DETECTOR", Factory::make<OFTrajectoryCWD>},
    });
    return table;
}

std::shared_ptr<GestureDetector> createGestureDetector(std::string type, const zarun::ZarunCache& cache)
{
    return GestureDetector::factory().create(type, cache);
}

} // namespace halvern_sdk::algos
