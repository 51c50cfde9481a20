// The C client of the real-stack benchmark: sends one APDU to a reader through pcsc-lite in
// timed loops and prints the microseconds per call of each loop, one line per sample.
//
//   c_client READER HEX-APDU CALLS-PER-SAMPLE SAMPLES

#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr DWORD kReceiveBufferSize = 2000;
constexpr DWORD kMaxCommandLength = 261;
constexpr int kWarmupCalls = 5;

double nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Turns pairs of hex digits into bytes: "0084000008" gives the five bytes 00 84 00 00 08. The
// length is set only on success, while out may already be partly filled on failure.
bool parseHex(const char* text, BYTE* out, DWORD* length) {
  const size_t digits = std::strlen(text);
  // Checked before any write, because out holds kMaxCommandLength bytes: 522 digits at most.
  if (digits % 2 != 0 || digits / 2 > kMaxCommandLength) return false;
  for (size_t i = 0; i < digits / 2; ++i) {
    unsigned value = 0;
    if (std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<BYTE>(value);
  }
  *length = static_cast<DWORD>(digits / 2);
  return true;
}

// Returns 1 so that main can end with it; a usage error ends with 2 instead.
int fail(const char* what, LONG rv) {
  std::fprintf(stderr, "c_client: %s: 0x%08lX\n", what, static_cast<unsigned long>(rv));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  BYTE command[kMaxCommandLength];
  DWORD commandLength = 0;
  if (argc != 5 || !parseHex(argv[2], command, &commandLength)) {
    std::fprintf(stderr, "usage: c_client READER HEX-APDU CALLS-PER-SAMPLE SAMPLES\n");
    return 2;
  }
  const int calls = std::atoi(argv[3]);
  const int samples = std::atoi(argv[4]);

  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return fail("SCardEstablishContext", rv);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("SCardConnect", rv);
  // The connect offers T0 and T1 only, so whatever is not T0 is sent as T1.
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

  BYTE received[kReceiveBufferSize];
  auto send = [&]() -> LONG {
    // The call overwrites this capacity with the response's length, so it is set afresh each time.
    DWORD receivedLength = sizeof received;
    const LONG result = SCardTransmit(card, pci, command, commandLength, nullptr, received, &receivedLength);
    // A response too short for its two status bytes counts as a failure; their value is not looked
    // at.
    return result == SCARD_S_SUCCESS && receivedLength < 2 ? SCARD_F_UNKNOWN_ERROR : result;
  };
  // Untimed, so first-call costs stay out of the samples.
  for (int i = 0; i < kWarmupCalls; ++i) {
    if ((rv = send()) != SCARD_S_SUCCESS) return fail("SCardTransmit", rv);
  }
  for (int s = 0; s < samples; ++s) {
    const double start = nowMicros();
    for (int i = 0; i < calls; ++i) {
      if ((rv = send()) != SCARD_S_SUCCESS) return fail("SCardTransmit", rv);
    }
    // 1000 calls in 250000 microseconds print 250.000.
    std::printf("%.3f\n", (nowMicros() - start) / calls);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  return 0;
}
