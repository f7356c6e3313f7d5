#include "MediaPrints.h"

#include <glib.h>

#include <string_view>

#include "infra/LoggingThread.h"

namespace kva {

namespace {

void PrintToLog(const gchar* AText) {
  if (!AText) return;
  std::string_view Text(AText);
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
  if (Text.empty()) return;
  try {
    Log("GStreamer", Text);
  } catch (...) {
    // Nothing may cross into the media library; a line that cannot be logged is lost.
  }
}

}  // namespace

void RouteMediaPrintsToLog() {
  g_set_print_handler(&PrintToLog);
  g_set_printerr_handler(&PrintToLog);
}

}  // namespace kva
