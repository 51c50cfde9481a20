// A library for setuid-test.sh to name in TALVORIC_CTPCSC_PCSC_LIBRARY: when it is loaded, its
// constructor prints the user and group the process runs as. It has no PC/SC entry points.
#include <unistd.h>

#include <cstdio>

__attribute__((constructor)) static void recordLoad() {
  std::printf("probe loaded, euid %u egid %u\n", static_cast<unsigned>(geteuid()), static_cast<unsigned>(getegid()));
  std::fflush(stdout);
}
