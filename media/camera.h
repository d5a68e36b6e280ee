// Capture hardware as FFmpeg sees it: where the FFmpeg program is, and (below) the cameras and microphones
// it lists and the modes the station opens them in.
#pragma once

#include <QString>

namespace telvor {

// "tools/ffmpeg" beside the running executable when that file exists, else the bare command "ffmpeg",
// looked up on the search path when started. Checked anew on every call.
QString ffmpegExecutable();

}  // namespace telvor
