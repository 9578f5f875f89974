// holvirac-update download: one release brought to this machine through the library, with
// progress on standard error, and optionally handed over as a job.
#pragma once

// Runs the command on its own arguments (those after "download"); returns the exit status.
int runDownload(int argc, char** argv);
