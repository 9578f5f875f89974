// The header compiles as C++ too, and its names keep C linkage.
#include <cstring>

#include "holvirac/update_client.h"

extern "C" int consumerCplusplusCheck(void) {
  hvu_launch launch{};
  const char* argv[] = {"/A/Holvirac",
                        "--holvirac-update-rollback=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"};
  hvu_classify_launch(2, argv, &launch);
  return launch.kind == HVU_LAUNCH_ROLLBACK && std::strlen(launch.id) == 36 ? 0 : 1;
}
