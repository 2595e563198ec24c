/*
 * Builds the shell's `AppConfig` from the embedded page files and draws the window icon in code.
 * `build_app_config_on_own_thread` runs the same build on a dedicated thread with a larger stack
 * and joins it before returning. The job struct therefore lives on the caller's stack for the
 * thread's whole life.
 */
#include "app_config.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "csp.h"

namespace quorvel::desktop {

WindowIcon default_window_icon() {
  constexpr uint8_t kAccent[3] = {0x4f, 0x46, 0xe5};
  // `kCentre` is 16.0 for the 32-pixel icon.
  constexpr double kCentre = WindowIcon::kSize / 2.0, kRadius = 13.0;
  WindowIcon icon{};
  for (int y = 0; y < WindowIcon::kSize; ++y) {
    for (int x = 0; x < WindowIcon::kSize; ++x) {
      // Coverage of the pixel by the disc, for a smooth edge.
      const double d = std::hypot(x + 0.5 - kCentre, y + 0.5 - kCentre);
      // The pixel centre's distance gives the alpha. At 13.0 it is 0.5, so alpha is 128; at 12.5
      // or less it is 255; at 13.5 or more it is 0.
      const double cover = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
      uint8_t* px = &icon.rgba[(y * WindowIcon::kSize + x) * 4];
      // Every pixel gets the accent colour and only alpha varies, so the clear pixels still carry
      // the colour.
      std::copy(std::begin(kAccent), std::end(kAccent), px);
      px[3] = static_cast<uint8_t>(std::lround(cover * 255));
    }
  }
  return icon;
}

Result<AppConfig> build_app_config() {
  auto page = PageFiles::load(embedded_page(), kPagePolicy);
  if (!page) return fail(page.error());
  return AppConfig{WindowConfig{}, std::move(*page), default_window_icon()};
}

namespace {

struct ConfigJob {
  std::optional<Result<AppConfig>> result;
};

void* build_config_job(void* arg) {
  pthread_setname_np(pthread_self(), "quorvel-config");
  // The worker writes into `job`, and the caller reads it only after `pthread_join`.
  static_cast<ConfigJob*>(arg)->result = build_app_config();
  return nullptr;
}

}  // namespace

Result<AppConfig> build_app_config_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If setting the stack size fails, `rc` is non-zero, creation is skipped, and that code is the
  // one reported.
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStack);
  ConfigJob job;
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_config_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno("unable to create thread with 8MiB stack", rc));
  pthread_join(thread, nullptr);
  // An empty optional and a failed build both give the same fixed message, without the inner
  // error's text.
  if (!job.result || !*job.result) {
    return fail("the generated application configuration failed during its creation");
  }
  return std::move(**job.result);
}

}  // namespace quorvel::desktop
