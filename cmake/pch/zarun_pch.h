// Precompiled for every library target: the standard and third-party headers
// that most sources include, so each is parsed once per target.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
