// make_hog_models <ZARUN_DATA folder> <CALIB_DATA folder>
// Trains the HOG + linear-SVM finger model and its depth twin, the open-hand
// point model and its depth twin, and the wake-up hand model on hands rendered
// through CALIB_DATA's calibration (make_calibration writes it) and writes
// them into ZARUN_DATA/hog/: "finger_upright.yml", "finger_upright_depth.yml",
// "open_hand_point.yml", "open_hand_point_depth.yml", "wakeup_hand.yml" and,
// when cipher settings are configured, their enciphered ".bin" copies.
// Training takes minutes: it is skipped when the models it wrote last time
// are there unchanged and were made from the same calibration and cipher
// settings by the same program, and it prints its progress every few
// seconds while it runs.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/crypto/CipherSettings.h"
#include "tools/fixtures/GeneratorStamp.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/OpenHandModelFixture.h"

namespace {

namespace fs = std::filesystem;

// Tells, every few seconds while the models are trained, how many of them
// are written, which one is in the making and how long it has taken: the
// training itself says nothing for minutes.
class TrainingProgress {
public:
    TrainingProgress(fs::path folder, std::vector<std::string> models, std::chrono::seconds every)
        : m_folder(std::move(folder)), m_models(std::move(models)), m_every(every),
          m_started(std::chrono::steady_clock::now()), m_startedOnDisk(fs::file_time_type::clock::now())
    {
        m_thread = std::thread([this] { run(); });
    }
    ~TrainingProgress()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    TrainingProgress(const TrainingProgress&) = delete;
    TrainingProgress& operator=(const TrainingProgress&) = delete;

private:
    // A model counts as written once this run has put something into it.
    bool written(const std::string& model) const
    {
        std::error_code error;
        const fs::path file = m_folder / (model + ".yml");
        const auto size = fs::file_size(file, error);
        if (error || size == 0) return false;
        const auto changed = fs::last_write_time(file, error);
        return !error && changed >= m_startedOnDisk;
    }

    void run() noexcept
    {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_wake.wait_for(lock, m_every, [this] { return m_stop; })) {
                size_t done = 0;
                while (done < m_models.size() && written(m_models[done])) ++done;
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - m_started).count();
                if (done < m_models.size()) {
                    std::printf("make_hog_models: %zu of %zu models written, training %s, %lld min %02lld s so far\n",
                                done, m_models.size(), m_models[done].c_str(), static_cast<long long>(seconds / 60),
                                static_cast<long long>(seconds % 60));
                    std::fflush(stdout);
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "make_hog_models: progress stopped: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "make_hog_models: progress stopped\n");
        }
    }

    const fs::path m_folder;
    const std::vector<std::string> m_models;
    const std::chrono::seconds m_every;
    const std::chrono::steady_clock::time_point m_started;
    const fs::file_time_type m_startedOnDisk;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_hog_models");
        return 2;
    }
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO", context,
                     message);
    });
    namespace fx = halvern_sdk::fixtures;
    std::string settingsError;
    const std::optional<halvern_sdk::platform::CipherSettings> cipher =
        halvern_sdk::platform::loadCipherSettings(settingsError);
    if (!cipher) std::fprintf(stderr, "make_hog_models: no enciphered copies (%s)\n", settingsError.c_str());
    const fs::path zarunData(argv[1]);
    const fs::path calibration = fs::path(argv[2]) / halvern_sdk::data_abstraction::CALIBRATION_FILE_NAME;
    // In the order the training writes them.
    const std::vector<std::string> models = {fx::kFingerHogModel, fx::kFingerDepthHogModel, fx::kWakeupHogModel,
                                             fx::kOpenHandHogModel, fx::kOpenHandDepthHogModel};
    fx::GeneratorStamp stamp(zarunData, "make_hog_models");
    stamp.addInput("the calibration", fx::fileDigest(calibration));
    stamp.addInput("the cipher settings", fx::cipherDigest(cipher ? &*cipher : nullptr));
    for (const std::string& model : models) {
        stamp.addOutput(model + ".yml");
        if (cipher) stamp.addOutput(model + ".bin");
    }
    return fx::generateUnlessUpToDate(stamp, [&] {
        const auto start = std::chrono::steady_clock::now();
        RESULT result = RESULT_OK;
        {
            const TrainingProgress progress(zarunData, models, std::chrono::seconds(5));
            result = fx::writeDefaultHogModels(zarunData, calibration.string(), cipher.has_value());
            if (result == RESULT_OK)
                result = fx::writeOpenHandModels(zarunData, calibration.string(), cipher.has_value());
        }
        if (result != RESULT_OK) return result;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("wrote %s, %s, %s, %s and %s below %s in %.1f s\n", fx::kFingerHogModel,
                    fx::kFingerDepthHogModel, fx::kOpenHandHogModel, fx::kOpenHandDepthHogModel,
                    fx::kWakeupHogModel, zarunData.string().c_str(), seconds);
        return RESULT_OK;
    });
}
