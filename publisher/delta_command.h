// The publisher's patches: the next image as a zstd frame against the previous one.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/error.h"

namespace bootstrap {

// The level a patch is made with unless --level says otherwise (see the README's delta
// section for the measurement behind it).
inline constexpr int kDeltaLevel = 9;

struct deltaRequest {
  std::string FromPath;  // the image installs have now
  std::string ToPath;    // the image of the new release
  std::string OutPath;
  int Level = kDeltaLevel;
};

struct deltaMade {
  std::int64_t PatchBytes = 0;
  std::int64_t ImageBytes = 0;
  int WindowLog = 0;
  std::string Sha256;  // the patch's, as the feed lists it
};

// Writes OUT as one zstd frame of TO with FROM as its reference prefix, long-distance
// matching on and a window that covers FROM and TO, the result's size stated in the frame.
// OUT is written afresh through OUT.next and renamed over; its SHA-256 is taken as it is
// written.
[[nodiscard]] Result<deltaMade> writeDelta(const deltaRequest& request);

}  // namespace bootstrap
