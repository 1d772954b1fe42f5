// The libFuzzer entry of one fuzz target, chosen by VELMORA_FUZZ_TARGET at build time.
#include <cstdio>

#include "FuzzTargets.h"

// libFuzzer reports on standard error; what the program prints (--help) goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return std::freopen("/dev/null", "w", stdout) != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzz::VELMORA_FUZZ_TARGET(data, size);
}
