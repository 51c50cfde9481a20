/*
 * Carries one fuzz input through its run: the bytes are read once, front to back, both by the
 * target through take and by the library through fuzz_answer, so the order of calls decides what
 * each byte means. The library reports back through fuzz_record, whose entries the target reads
 * with libCalls or onlyCall. The input, the records and the trace are file-wide state without a
 * lock, and beginInput must reset them before each input. The fault plan is separate: beginInput
 * leaves it alone, and install and plan set it.
 */
#include "Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// Borrowed from the caller of beginInput, not copied, so the buffer must outlive the last take of
// the input.
const std::uint8_t* gData = nullptr;
std::size_t gSize = 0;
std::size_t gPos = 0;
std::vector<LibCall> gCalls;
std::string gTrace;

}  // namespace

void beginInput(const std::uint8_t* data, std::size_t size) {
  gData = data;
  gSize = size;
  gPos = 0;
  gCalls.clear();
  gTrace.clear();
}

bool inputLeft() { return gPos < gSize; }

// Little-endian: with 34 12 left, take(2) gives 0x1234; with only 34 left it gives 0x34, the
// missing byte counting as zero. Counts above 8 read 8 bytes.
std::uint64_t take(unsigned bytes) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < bytes && i < 8; ++i) {
    if (gPos < gSize) value |= static_cast<std::uint64_t>(gData[gPos++]) << (8 * i);
  }
  return value;
}

const std::vector<LibCall>& libCalls() { return gCalls; }
void clearLibCalls() { gCalls.clear(); }

// The result points into gCalls, so the next recorded call or clearLibCalls can invalidate it.
const LibCall* onlyCall(int fn) {
  const LibCall* found = nullptr;
  for (const LibCall& c : gCalls) {
    if (c.fn != fn) continue;
    FUZZ_CHECK(found == nullptr, "the library was called twice for one native call");
    found = &c;
  }
  return found;
}

// The hook captures this, so the object must outlive its use by the JVM. Counting restarts here
// and not in plan.
void JniFaults::install(fakejni::Jvm& jvm) {
  seen_ = 0;
  fired_ = false;
  jvm.setFailureHook([this](fakejni::Fn fn, int) {
    using fakejni::Failure;
    using fakejni::Fn;
    switch (fn) {
      case Fn::GetByteArrayRegion:
      case Fn::SetByteArrayRegion:
      case Fn::GetLongArrayRegion:
      case Fn::SetLongArrayRegion:
      case Fn::GetIntArrayRegion:
      case Fn::SetIntArrayRegion:
      case Fn::GetObjectArrayElement:
      case Fn::SetObjectArrayElement:
      case Fn::NewGlobalRef:
      case Fn::NewLocalRef:
      case Fn::EnsureLocalCapacity:
      case Fn::PushLocalFrame:
        return Failure::None;
      default:
        break;
    }
    // seen_ counts only calls that get past the switch above, and only while a failure is planned.
    // It equals failAt_ once, so later calls run through until the next install.
    if (failAt_ == 0 || ++seen_ != failAt_) return Failure::None;
    fired_ = true;
    firedFn_ = fn;
    const bool other = (kind_ & 1) != 0;
    switch (fn) {
      case Fn::FindClass: return other ? Failure::NoClassDefFound : Failure::OutOfMemory;
      case Fn::GetMethodID: return other ? Failure::NoSuchMethod : Failure::OutOfMemory;
      case Fn::NewObject: return other ? Failure::ConstructorThrows : Failure::OutOfMemory;
      default: return Failure::OutOfMemory;  // every allocation, borrow and ThrowNew
    }
  });
}

// For example, 0x93 has the top bit set, so call 1 + 3 = 4 fails; kind_ is 1, whose low bit picks
// the alternative failure where the function has one.
void JniFaults::plan(unsigned byte) {
  // Half the bytes plan no failure, so that most calls run through.
  failAt_ = (byte & 0x80) != 0 ? 1 + static_cast<int>(byte & 0x0F) : 0;
  kind_ = (byte >> 4) & 0x7;
}

std::string JniFaults::planned() const {
  return failAt_ == 0 ? "" : " [JNI failure planned at fallible call " + std::to_string(failAt_) + "]";
}

std::string JniFaults::outcome() const {
  return fired_ ? std::string(", JNI failure in ") + fakejni::fnName(firedFn_) : "";
}

JniFaults& faults() {
  static JniFaults plan;
  return plan;
}

void trace(const std::string& line) {
  // Unsigned, so that bytes from 0x80 up stay positive and print as two hex digits. A newline
  // inside the text is escaped too, which keeps each entry on one line.
  for (unsigned char ch : line) {
    if (ch >= 0x20 && ch < 0x7F) {
      gTrace += static_cast<char>(ch);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", ch);
      gTrace += escaped;
    }
  }
  gTrace += "\n";
}

void endInput() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool show = std::getenv("FUZZ_TRACE") != nullptr;
  if (show) std::fprintf(stderr, "=== input of %zu bytes:\n%s", gSize, gTrace.c_str());
}

void fail(const std::string& what) {
  std::fprintf(stderr, "\n=== fuzz invariant violated: %s\n=== calls of this input:\n%s", what.c_str(),
               gTrace.c_str());
  std::fflush(stderr);
  std::abort();
}

void checkJvm(const fakejni::Jvm& jvm) {
  const std::string exception = pendingText(jvm);
  // Traced before the checks, so that a failed check prints this outcome as well.
  trace("  -> " + (exception.empty() ? std::string("nothing pending") : exception) + ", " +
        std::to_string(gCalls.size()) + " library call(s)" + faults().outcome());
  FUZZ_CHECK(jvm.violations().empty(), jvm.report());
  FUZZ_CHECK(jvm.outstandingBorrows() == 0,
             std::to_string(jvm.outstandingBorrows()) + " borrowed buffers not released");
}

std::string pendingText(const fakejni::Jvm& jvm) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  if (e == nullptr) return "";
  std::string text = e->className + ": " + e->message;
  if (e->hasErrorOffset) text += " (offset " + std::to_string(e->errorOffset) + ")";
  return text;
}

bool pendingIs(const fakejni::Jvm& jvm, const char* className, const char* message) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  return e != nullptr && e->className == className && e->hasMessage && e->message == message;
}

bool pendingParse(const fakejni::Jvm& jvm, const char* message, jint code) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  return e != nullptr && e->className == "java/text/ParseException" && e->hasMessage && e->message == message &&
         e->hasErrorOffset && e->errorOffset == code;
}

// Falls back to the bare name when the link cannot be read.
std::string besideExecutable(const std::string& name) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return name;
  // readlink writes no terminating zero, so the length has to come from n.
  std::string dir(path, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  return dir + name;
}

void silenceStdout() {
  if (std::getenv("FUZZ_KEEP_STDOUT") != nullptr) return;
  // Text already buffered goes to the old output before the descriptor is replaced.
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

}  // namespace fuzz

extern "C" {

__attribute__((visibility("default"))) std::uint64_t fuzz_answer(unsigned bytes) { return fuzz::take(bytes); }

// Copies the byte ranges, so the record stays valid after the call's buffers are gone; inPointer
// keeps addresses only. A null range leaves its vector empty, just like one of length zero.
__attribute__((visibility("default"))) void fuzz_record(const hostile::Call* call) {
  fuzz::LibCall c;
  c.fn = call->fn;
  c.rv = call->rv;
  for (int i = 0; i < 5; ++i) c.in[i] = call->in[i];
  for (int i = 0; i < 2; ++i) c.inPointer[i] = call->inPointer[i];
  for (int i = 0; i < 3; ++i) c.out[i] = call->out[i];
  if (call->got != nullptr) c.got.assign(call->got, call->got + call->gotLength);
  if (call->wrote != nullptr) c.wrote.assign(call->wrote, call->wrote + call->wroteLength);
  if (call->wroteInto != nullptr) c.wroteInto.assign(call->wroteInto, call->wroteInto + call->wroteIntoLength);
  fuzz::gCalls.push_back(std::move(c));
}

}  // extern "C"
