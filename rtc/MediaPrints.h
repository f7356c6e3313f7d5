// Where the media library's own prints go (its caps dumps, its state prints, the pipeline's
// messages): by default to the console's standard output and error, where a program's output
// for its user goes; once routed, to the program's log instead, a log line each.
#pragma once

namespace kva {

// From now on, for the whole process; any thread may print.
void RouteMediaPrintsToLog();

}  // namespace kva
