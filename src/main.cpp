/*
 * Hands control to app::run, with a window runner only in desktop builds.
 */
#include "app/run.hpp"

#if VLM_HAS_DESKTOP_HOST
#include "gtk_host/gtk_host.hpp"
#endif

int main(int argc, char** argv) {
#if VLM_HAS_DESKTOP_HOST
  return vlm::app::run(argc, argv, vlm::gtk_host::run_windowed);
#else
  return vlm::app::run(argc, argv, nullptr);
#endif
}
