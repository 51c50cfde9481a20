// A PC/SC library of the tests' own, built from the platform's PC/SC declarations (pcsc-lite
// on Linux, WinSCard on Windows, with both its ANSI and its UTF-16 names). It records every
// argument it receives and replays scripted answers (see fake_pcsc_control.h). Each
// FAKE_PCSC_OMIT_<symbol> define leaves one symbol out (on Windows both its A and W forms),
// for the variants that lack it.

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>
// The calling convention has to match the one winscard.h declares: on 32-bit Windows a mismatch
// would be a conflicting definition and would leave the stack unbalanced.
#define FAKE_API WINAPI
// The paste takes its argument unexpanded, so NAME_A(SCardConnect) gives SCardConnectA even though
// winscard.h defines SCardConnect itself as a macro for one of the two forms.
#define NAME_A(name) name##A
#else
#include <winscard.h>
#define FAKE_API
#define NAME_A(name) name
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptStore.h"
#include "fake_pcsc_control.h"

#ifndef FAKE_PCSC_VARIANT
// Must stay a string literal: bytesKeys takes its length with sizeof, which would measure a
// pointer instead of the text.
#define FAKE_PCSC_VARIANT "full"
#endif

namespace {

using fakelib::BytesKey;
using fakelib::IntKey;
using fakelib::fill;

// clang-format off
IntKey intKeys[] = {
  {"rv.SCardEstablishContext", 0, {0}}, {"rv.SCardReleaseContext", 0, {0}},
  {"rv.SCardListReaders.query", 0, {0}}, {"rv.SCardListReaders.fill", 0, {0}},
  {"rv.SCardConnect", 0, {0}}, {"rv.SCardReconnect", 0, {0}}, {"rv.SCardDisconnect", 0, {0}},
  {"rv.SCardBeginTransaction", 0, {0}}, {"rv.SCardEndTransaction", 0, {0}},
  {"rv.SCardTransmit", 0, {0}}, {"rv.SCardControl", 0, {0}}, {"rv.SCardStatus", 0, {0}},
  {"rv.SCardGetAttrib", 0, {0}}, {"rv.SCardGetStatusChange", 0, {0}}, {"rv.SCardCancel", 0, {0}},
  {"out.context", 0x1234, {0}}, {"out.card", 0x5678, {0}}, {"out.activeProtocol", 2, {0}},
  {"out.state", 0x34, {0}}, {"out.protocol", 2, {0}},
  {"out.recvLen", -1, {0}}, {"out.controlLen", -1, {0}}, {"out.atrLen", -1, {0}}, {"out.attrLen", -1, {0}},
  {"out.readers.queryLen", -1, {0}}, {"out.readers.fillLen", -1, {0}},
  {"mode.echo", 0, {0}}, {"mode.transmitDelayMs", 0, {0}}, {"in.transmitOverlapMax", 0, {0}},
  {"out.readerState", 0x22, {0}},
  {"calls.SCardEstablishContext", 0, {0}}, {"calls.SCardReleaseContext", 0, {0}},
  {"calls.SCardListReaders", 0, {0}}, {"calls.SCardConnect", 0, {0}}, {"calls.SCardReconnect", 0, {0}},
  {"calls.SCardDisconnect", 0, {0}}, {"calls.SCardBeginTransaction", 0, {0}},
  {"calls.SCardEndTransaction", 0, {0}}, {"calls.SCardTransmit", 0, {0}}, {"calls.SCardControl", 0, {0}},
  {"calls.SCardStatus", 0, {0}}, {"calls.SCardGetAttrib", 0, {0}}, {"calls.SCardGetStatusChange", 0, {0}},
  {"calls.SCardCancel", 0, {0}},
  {"calls.total", 0, {0}},
  {"in.scope", -1, {0}}, {"in.reserved1", -1, {0}}, {"in.reserved2", -1, {0}},
  {"in.context", -1, {0}}, {"in.card", -1, {0}},
  {"in.shareMode", -1, {0}}, {"in.preferredProtocols", -1, {0}}, {"in.initialization", -1, {0}},
  {"in.disposition", -1, {0}}, {"in.controlCode", -1, {0}}, {"in.attrId", -1, {0}},
  {"in.sendPci", -2, {0}}, {"in.sendPciAddr", -1, {0}}, {"in.recvPci", -1, {0}},
  {"in.sendLen", -1, {0}}, {"in.recvLenIn", -1, {0}},
  {"in.controlRecvLen", -1, {0}}, {"in.readerNameLenIn", -1, {0}}, {"in.atrLenIn", -1, {0}},
  {"in.attrLenIn", -1, {0}}, {"in.readers.groups", -1, {0}}, {"in.readers.queryBuf", -1, {0}},
  {"in.readers.fillLenIn", -1, {0}},
  {"in.timeout", -1, {0}}, {"in.currentState", -1, {0}}, {"in.readerCount", -1, {0}},
  {"in.stateSize", -1, {0}}, {"in.waiting", 0, {0}}, {"in.sendPciProtocol", -1, {0}}, {"in.sendPciLength", -1, {0}},
  {"in.attrBuf", -1, {0}}, {"in.connectsHanging", 0, {0}},
  {"pci.T0", 0, {0}}, {"pci.T1", 0, {0}}, {"pci.Raw", 0, {0}},
};
// clang-format on

const uint8_t kDefaultReaders[] = "Fake Reader 0\0";  // with the literal's NUL: two terminators
const uint8_t kDefaultAtr[] = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
const uint8_t kDefaultRecv[] = {0x90, 0x00};

// Keys without initial bytes are empty after a reset. The reader list is stored with both its
// NULs, since they are part of the multi-string, while the variant is stored without its NUL, so a
// test reads back the bare text.
BytesKey bytesKeys[] = {
    {"out.recv", kDefaultRecv, sizeof kDefaultRecv}, {"out.control"}, {"out.atr", kDefaultAtr, sizeof kDefaultAtr},
    {"out.attr"}, {"out.readers", kDefaultReaders, sizeof kDefaultReaders}, {"out.sendOverwrite"},
    {"in.reader"}, {"in.send"}, {"log"}, {"variant", FAKE_PCSC_VARIANT, sizeof FAKE_PCSC_VARIANT - 1},
    {"out.recvQueue"}, {"in.sendLog"}, {"out.connectRv"}, {"out.readerStateQueue"}, {"in.stateReader"},
    {"out.readerStates"}, {"in.stateReaders"}, {"in.currentStates"}, {"in.readerUnits"},
    {"hang.connectReader"},
};

// Both key tables have to be defined above the store, and the store above the initializer further
// down, because objects in one source file are constructed in the order they are defined.
fakelib::ScriptStore store(intKeys, bytesKeys);
// A reset leaves this counter alone, so contexts handed out in echo mode stay distinct across
// resets: 0x1000, 0x1001 and so on.
std::atomic<int64_t> nextContext{0x1000};
// A live count rather than a script key, so a reset during a transmit cannot unbalance the
// increments and decrements.
std::atomic<int64_t> transmitsRunning{0};

// Counts the transmits running at once while one lasts, and keeps the most seen.
class OverlapProbe {
 public:
  // Entry raises the live count, records a new maximum if there is one, then sleeps for the
  // scripted delay. The sleep comes while this call is counted, which widens the window in which
  // other transmits can be seen to overlap.
  OverlapProbe() {
    // fetch_add returns the count before this call, so the added 1 includes the call itself: a
    // lone transmit sees 1.
    const int64_t now = transmitsRunning.fetch_add(1) + 1;
    int64_t seen = store.get("in.transmitOverlapMax");
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored as
    // much or more. With now at 3 and seen at 1, a rival's 2 leads to another try, while a rival's
    // 4 ends the loop and is kept.
    while (now > seen && !store.findInt("in.transmitOverlapMax")->value.compare_exchange_weak(seen, now)) {
    }
    const int64_t delay = store.get("mode.transmitDelayMs");
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Runs on each return path of the transmit, early failures included, so the count falls back
  // without any code at the returns.
  ~OverlapProbe() { transmitsRunning.fetch_sub(1); }
  OverlapProbe(const OverlapProbe&) = delete;
  OverlapProbe& operator=(const OverlapProbe&) = delete;
};

// The key must be in intKeys: the store dereferences the lookup's result unchecked. Only the
// exported control functions accept unknown names.
int64_t get(const char* key) { return store.get(key); }
void put(const char* key, int64_t value) { store.put(key, value); }
std::vector<uint8_t> bytes(const char* key) { return store.bytes(key); }
void putBytes(const char* key, const void* data, size_t length) { store.putBytes(key, data, length); }
int64_t scriptedLength(const char* lengthKey, const std::vector<uint8_t>& data) {
  return store.scriptedLength(lengthKey, data);
}

// Goes through uintptr_t because a pointer may be narrower than 64 bits; the result is only
// compared with other recorded addresses.
int64_t addressOf(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Declared early because resetAll needs it, while its body needs the SCARD_IO_REQUEST structures
// defined near the end of the namespace.
void recordOwnStructures();

// The order matters: store.reset() sets the pci.* keys back to 0, and only then are the structure
// addresses written. The other way round they would be lost.
void resetAll() {
  store.reset();
  recordOwnStructures();
}

// Runs when the library is loaded. The tables start each value at 0 whatever its initial says, so
// without this first reset out.context would read 0 instead of 0x1234 and the "not called yet"
// markers of -1 would be missing.
struct Initializer {
  Initializer() { resetAll(); }
} initializer;

// The reader list scripts its two calls apart, under keys of their own.
LONG enter(const char* function) { return static_cast<LONG>(store.enter(function)); }

// Widens without a sign: a 32-bit 0xFFFFFFFF is recorded as 4294967295, which a test can tell from
// the -1 that marks a key nothing has been written to.
int64_t asRecorded(uint64_t v) { return static_cast<int64_t>(v); }

// The code out.connectRv gives the reader, or the default.
LONG connectResult(const std::string& name, LONG byDefault) {
  // The table is text with one "name=hex" entry per line, and the first matching line wins. It is
  // copied out under the store's lock, so a test may replace it while a connect is reading.
  const std::vector<uint8_t> table = bytes("out.connectRv");
  const std::string text(table.begin(), table.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line needs no newline: it runs to the end of the text, and start then lands past
    // the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The last equals sign separates name from code, so a reader name may itself contain one.
    const size_t equals = line.rfind('=');
    // The lengths must agree as well as the characters, so an entry for "Reader 1" does not answer
    // for "Reader 10". Lines without an equals sign are skipped.
    if (equals != std::string::npos && line.compare(0, equals, name) == 0 && equals == name.size()) {
      // The text after the sign is read as hexadecimal, so "1F" means 31. std::stoul throws when
      // there is no number there, so a script line must carry one.
      return static_cast<LONG>(static_cast<int32_t>(std::stoul(line.substr(equals + 1), nullptr, 16)));
    }
    start = end + 1;
  }
  return byDefault;
}

// The value a "name=hex" line of a table key gives the name, if any.
bool lookUp(const char* key, const std::string& name, int64_t* value) {
  // Same line format and matching rules as connectResult, but *value is left untouched when no
  // line matches, so the caller can load its default there first, as look() does.
  const std::vector<uint8_t> table = bytes(key);
  const std::string text(table.begin(), table.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.rfind('=');
    if (equals != std::string::npos && equals == name.size() && line.compare(0, equals, name) == 0) {
      *value = static_cast<int64_t>(std::stoull(line.substr(equals + 1), nullptr, 16));
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Names as the fake keeps them: UTF-8, whichever form the function took.
std::string utf8Name(const char* name) { return name == nullptr ? std::string() : std::string(name); }

#if defined(_WIN32)
// The overload for the W functions; with it the shared templates can handle names in one form
// whichever character type they were instantiated for.
std::string utf8Name(const WCHAR* name) {
  if (name == nullptr) return std::string();
  // A length of -1 makes Windows count the terminator too, so "Fake" gives 5. A result of 0 is a
  // failure and 1 an empty name; both become an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, &out[0], n, nullptr, nullptr);
  // The conversion wrote the terminator into the string's last byte; drop it so that comparisons
  // with script names of the same text succeed.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The UTF-16 form of UTF-8 bytes, NULs included.
std::vector<WCHAR> utf16Of(const std::vector<uint8_t>& utf8) {
  // MultiByteToWideChar rejects a length of 0, so an empty list is answered here.
  if (utf8.empty()) return {};
  const char* data = reinterpret_cast<const char*>(utf8.data());
  // The length is passed explicitly because a reader list has NULs inside it; with -1 the
  // conversion would stop after the first name.
  const int n = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(utf8.size()), nullptr, 0);
  std::vector<WCHAR> out(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Keeps the raw UTF-16 units, without the terminator, next to the UTF-8 name in in.reader, so a
// test can check the exact characters passed. The stored length is in bytes, two per unit; a null
// name stores nothing.
void recordUnits(const WCHAR* name) {
  size_t n = 0;
  while (name != nullptr && name[n] != 0) ++n;
  putBytes("in.readerUnits", name, n * sizeof(WCHAR));
}
#endif
// The char overload lets connect() call recordUnits for both forms; it leaves in.readerUnits as it
// was.
void recordUnits(const char*) {}

// The reader list in the function's own characters: the bytes of out.readers, or on Windows
// their UTF-16 form for the W functions.
std::vector<uint8_t> readerList(const char*) { return bytes("out.readers"); }
#if defined(_WIN32)
// Only the pointer's type selects the overload; its value is not read, so the null buffer of a
// length query works too.
std::vector<WCHAR> readerList(const WCHAR*) { return utf16Of(bytes("out.readers")); }
#endif

// Writes at most capacity elements of data into buffer.
template <typename Char, typename Element>
void fillUnits(Char* buffer, uint64_t capacity, const std::vector<Element>& data) {
  // A null buffer is how a caller asks for the length alone, so nothing is copied and the caller
  // still goes on to report the count.
  if (buffer == nullptr) return;
  const size_t n = data.size() < capacity ? data.size() : static_cast<size_t>(capacity);
  // Capacity and n count elements, not bytes, so Char and Element must have the same size: uint8_t
  // into char or BYTE, WCHAR into WCHAR.
  if (n > 0) std::memcpy(buffer, data.data(), n * sizeof(Char));
}

// Counts characters in the function's own form. The default reader list is 13 characters and two
// NULs, so it gives 15 for the A and the W form alike, although the latter takes 30 bytes. A
// script value other than -1 replaces the count without changing what is copied.
template <typename Element>
int64_t scriptedCount(const char* lengthKey, const std::vector<Element>& data) {
  const int64_t length = get(lengthKey);
  return length == -1 ? static_cast<int64_t>(data.size()) : length;
}

// --- SCardGetStatusChange: the scripted readers, as a daemon reports them.

const char kPnpNotification[] = "\\\\?PnP?\\Notification";

// The readers of out.readers, in UTF-8.
std::vector<std::string> readerSet() {
  // Splits the multi-string at its NULs. For "A", NUL, "B", NUL, NUL the names start at offsets 0
  // and 2, and the empty name at offset 4 ends the list.
  const std::vector<uint8_t> list = bytes("out.readers");
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size() && list[at] != 0) {
    // The end of the bytes also ends a name, so a scripted list without its terminators is still
    // read within bounds.
    size_t end = at;
    while (end < list.size() && list[end] != 0) ++end;
    names.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return names;
}

// A reader state of the call, in whichever structure the function took.
struct StateView {
  // Held as UTF-8, so look() can compare it with the script whichever structure it came from.
  std::string name;
  // A copy of what the caller knew when the call began, which each look compares against.
  DWORD current;
  // This and the ATR pointers lead into the caller's own array, which therefore has to stay alive
  // and in place for the whole wait.
  DWORD* event;
  DWORD* atrLength;
  BYTE* atr;
  size_t atrSize;
};

// One look at every reader of the call: writes each event state and ATR; true when any
// reader differs from what the caller knew of it.
bool look(std::vector<StateView>& views) {
  // Readers and ATR are fetched once per look, so all views in it are judged against the same
  // list.
  const std::vector<std::string> readers = readerSet();
  const std::vector<uint8_t> atr = bytes("out.atr");
  bool changed = false;
  for (StateView& v : views) {
    DWORD event = 0;
    bool differs = false;
    // Callers commonly pass the last event state back as the current one, with the changed flag
    // still in it; left in, it would make an unchanged reader look different.
    const DWORD current = v.current & ~DWORD{SCARD_STATE_CHANGED};
    if (v.name == kPnpNotification) {
      // The upper 16 bits count the readers.
      const DWORD count = static_cast<DWORD>(readers.size());
      // With two readers the event is 0x00020000. A caller that passed 0x00010000 is told of a
      // change, and one that passed 0x00020000 is not.
      event = count << 16;
      differs = (current >> 16) != count;
      *v.atrLength = 0;
    } else if (std::find(readers.begin(), readers.end(), v.name) != readers.end()) {
      // out.readerState is the default for all readers; a line for this reader in out.readerStates
      // overrides it.
      int64_t state = get("out.readerState");
      lookUp("out.readerStates", v.name, &state);
      event = static_cast<DWORD>(static_cast<uint32_t>(state)) & ~DWORD{SCARD_STATE_CHANGED};
      // An unaware caller is answered at once whatever the state. Otherwise the whole value
      // counts, upper 16 bits included, so the script must repeat any such bits the caller sends
      // back.
      differs = current == SCARD_STATE_UNAWARE || event != current;
      const bool present = (event & SCARD_STATE_PRESENT) != 0;
      // Without a card nothing is copied and the caller's ATR array keeps its old bytes; only the
      // length tells that there is no ATR.
      fillUnits(v.atr, v.atrSize, present ? atr : std::vector<uint8_t>());
      const int64_t reported = get("out.atrLen");
      // The natural length is capped at the array's size. A value in out.atrLen replaces it even
      // when no card is present.
      const size_t own = present ? std::min(atr.size(), v.atrSize) : 0;
      *v.atrLength = static_cast<DWORD>(reported == -1 ? static_cast<int64_t>(own) : reported);
    } else {
      // A name not in the list counts as a change only until the caller passes the unknown flag
      // back; after that a call waits for the reader to appear.
      event = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
      differs = (current & SCARD_STATE_UNKNOWN) == 0;
      *v.atrLength = 0;
    }
    if (differs) event |= SCARD_STATE_CHANGED;
    // The loop goes on after a difference is found, because every view must get its event state
    // and ATR length.
    changed = changed || differs;
    *v.event = event;
  }
  return changed;
}

// A call blocked in SCardGetStatusChange, which SCardCancel on its context wakes.
struct Waiter {
  // The object lives on the stack of the blocked thread and the list holds only a pointer to it,
  // so it must be taken off the list before that thread returns.
  SCARDCONTEXT context;
  // Set by SCardCancel and read by the waiting thread, both under waitersMutex.
  bool cancelled;
};
std::mutex waitersMutex;
std::vector<Waiter*> waiters;

// Answers at once when a reader differs; else waits for the script to make one differ, a
// cancel of the context or the timeout (INFINITE: none), looking again every 2 ms.
LONG waitForChange(SCARDCONTEXT context, DWORD timeout, std::vector<StateView>& views) {
  // The states are written even when the answer is a timeout, since look() fills them in before it
  // reports whether anything differs.
  if (look(views)) return SCARD_S_SUCCESS;
  // A timeout of 0 is a pure poll: it neither registers a waiter nor raises in.waiting.
  if (timeout == 0) return SCARD_E_TIMEOUT;
  Waiter self{context, false};
  {
    std::lock_guard<std::mutex> lock(waitersMutex);
    waiters.push_back(&self);
  }
  // Raised only after the waiter is registered, so a test that sees the count rise can call
  // SCardCancel and be sure it reaches this call.
  store.findInt("in.waiting")->value.fetch_add(1);
  // The steady clock keeps the wait unaffected by changes to the system time. For INFINITE the
  // deadline is computed too but not consulted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  LONG rv = SCARD_E_TIMEOUT;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard<std::mutex> lock(waitersMutex);
      // Checked before the readers, so a cancel wins over a change that arrives in the same 2 ms
      // step.
      if (self.cancelled) {
        rv = SCARD_E_CANCELLED;
        break;
      }
    }
    if (look(views)) {
      rv = SCARD_S_SUCCESS;
      break;
    }
    // Tested after the look, so a change made just before the deadline is still reported as a
    // success.
    if (timeout != INFINITE && std::chrono::steady_clock::now() >= deadline) break;
  }
  store.findInt("in.waiting")->value.fetch_sub(1);
  std::lock_guard<std::mutex> lock(waitersMutex);
  // Removing the pointer under the lock keeps SCardCancel from writing to a stack object that is
  // gone. The search succeeds because only the waiting call itself takes its entry out.
  waiters.erase(std::find(waiters.begin(), waiters.end(), &self));
  return rv;
}

// The value 0x00010022 is appended as 00 01 00 22, the same byte order the store's frames use.
void appendBigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// One body for both Windows structures and the pcsc-lite one; the type of szReader selects the
// matching utf8Name. Arguments are recorded first, then a queued answer is used if there is one,
// then a scripted failure, and only then does the call really wait.
template <typename State>
LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, State* rgReaderStates, DWORD cReaders) {
  LONG rv = enter("SCardGetStatusChange");
  put("in.context", asRecorded(hContext));
  put("in.timeout", asRecorded(dwTimeout));
  put("in.readerCount", asRecorded(cReaders));
  put("in.stateSize", static_cast<int64_t>(sizeof(State)));
  // With no readers there is nothing to wait for, so the scripted result is returned at once,
  // whatever the timeout.
  if (cReaders == 0 || rgReaderStates == nullptr) return rv;
  std::vector<StateView> views;
  std::string names;
  std::vector<uint8_t> currents;
  for (DWORD i = 0; i < cReaders; ++i) {
    State& state = rgReaderStates[i];
    views.push_back({utf8Name(state.szReader), state.dwCurrentState, &state.dwEventState, &state.cbAtr,
                     state.rgbAtr, sizeof state.rgbAtr});
    names += views.back().name + "\n";
    appendBigEndian(currents, static_cast<uint32_t>(state.dwCurrentState));
  }
  // The first reader also gets keys of its own, which spares a test with a single reader from
  // splitting the lists.
  putBytes("in.stateReader", views[0].name.data(), views[0].name.size());
  put("in.currentState", asRecorded(rgReaderStates[0].dwCurrentState));
  putBytes("in.stateReaders", names.data(), names.size());
  putBytes("in.currentStates", currents.data(), currents.size());
  int64_t queuedRv = 0;
  std::vector<uint8_t> queued;
  // A queued frame takes precedence over rv.SCardGetStatusChange and is answered without waiting.
  if (store.popFrame("out.readerStateQueue", &queuedRv, &queued)) {
    // The code's 32 bits as the platform's LONG holds them: 0x8010000A stays positive where
    // LONG is 64 bits wide, as pcsc-lite returns it there.
    rv = static_cast<LONG>(static_cast<uint32_t>(queuedRv));
    if (rv != 0) return rv;
    // Called only for what it writes: all readers get their states and ATRs, and the result is
    // ignored because the frame has already decided the answer.
    look(views);
    // Four data bytes replace the first reader's event state as they stand, with no changed flag
    // added. The frame 00 00 00 00, 00 04, 00 00 00 22 answers success with state 0x22; a frame
    // without data leaves what look() wrote.
    if (queued.size() >= 4) {
      rgReaderStates[0].dwEventState = static_cast<DWORD>((uint32_t{queued[0]} << 24) | (uint32_t{queued[1]} << 16) |
                                                          (uint32_t{queued[2]} << 8) | queued[3]);
    }
    return 0;
  }
  if (rv != 0) return rv;
  return waitForChange(hContext, dwTimeout, views);
}

template <typename Char>
LONG listReaders(SCARDCONTEXT hContext, const void* mszGroups, Char* mszReaders, LPDWORD pcchReaders) {
  // The result is dropped: the table has no rv.SCardListReaders key, so enter() gives 0, and the
  // two halves read their own .query and .fill keys below.
  enter("SCardListReaders");
  put("in.context", asRecorded(hContext));
  put("in.readers.groups", mszGroups != nullptr);
  const auto readers = readerList(mszReaders);
  if (mszReaders == nullptr) {
    put("in.readers.queryBuf", 0);
    const LONG rv = static_cast<LONG>(get("rv.SCardListReaders.query"));
    if (rv == 0) *pcchReaders = static_cast<DWORD>(scriptedCount("out.readers.queryLen", readers));
    return rv;
  }
  put("in.readers.fillLenIn", asRecorded(*pcchReaders));
  const LONG rv = static_cast<LONG>(get("rv.SCardListReaders.fill"));
  if (rv == 0) {
    // The copy must come before the count is written back, since both use *pcchReaders. It stops
    // at the caller's capacity, while the count reported is the full or scripted one.
    fillUnits(mszReaders, *pcchReaders, readers);
    *pcchReaders = static_cast<DWORD>(scriptedCount("out.readers.fillLen", readers));
  }
  return rv;
}

// A reader held up as by another application's transaction: a connect to the reader that
// hang.connectReader names returns only once the test names another reader there, or none.
void hangWhileNamed(const std::string& name) {
  // Reads the key afresh on each call, so the loop below notices the test's change. An empty key
  // holds up no connect.
  const auto named = [&name]() {
    const std::vector<uint8_t> reader = bytes("hang.connectReader");
    return !reader.empty() && std::string(reader.begin(), reader.end()) == name;
  };
  if (!named()) return;
  std::atomic<int64_t>& hanging = store.findInt("in.connectsHanging")->value;
  // Lets a test wait until a connect is really held up before it goes on.
  hanging.fetch_add(1);
  while (named()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hanging.fetch_sub(1);
}

template <typename Char>
LONG connect(SCARDCONTEXT hContext, const Char* szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
             LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  const std::string name = utf8Name(szReader);
  // Entered before the hang, so a connect that is held up is already counted and logged, and the
  // default result is the one scripted at that moment.
  const LONG entered = enter("SCardConnect");
  hangWhileNamed(name);
  // Looked up after the hang, so a test can still choose this reader's result while the connect is
  // held up. The arguments are recorded after it as well.
  const LONG rv = connectResult(name, entered);
  put("in.context", asRecorded(hContext));
  putBytes("in.reader", name.data(), name.size());
  recordUnits(szReader);
  put("in.shareMode", asRecorded(dwShareMode));
  put("in.preferredProtocols", asRecorded(dwPreferredProtocols));
  // The output parameters are written only on success. In echo mode context 0x1000 gives card
  // 0x10001 and context 0x1001 gives 0x10011, so a card can be traced to its context.
  if (rv == 0) {
    // In echo mode every context gets a card handle of its own.
    const int64_t card = get("mode.echo") ? static_cast<int64_t>(hContext) * 16 + 1 : get("out.card");
    *phCard = static_cast<SCARDHANDLE>(card);
    *pdwActiveProtocol = static_cast<DWORD>(get("out.activeProtocol"));
  }
  return rv;
}

template <typename Char>
LONG status(SCARDHANDLE hCard, Char* szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
            LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  const LONG rv = enter("SCardStatus");
  put("in.card", asRecorded(hCard));
  // Both incoming lengths are recorded before anything else is decided, because the success path
  // overwrites them.
  put("in.readerNameLenIn", asRecorded(*pcchReaderLen));
  put("in.atrLenIn", asRecorded(*pcbAtrLen));
  if (rv != 0) return rv;
  // A fixed name that does not follow out.readers; sizeof takes in its NUL, so the length reported
  // is 14.
  const char name[] = "Fake Reader 0";
  std::vector<uint8_t> nameBytes(name, name + sizeof name);
  const std::vector<Char> units(nameBytes.begin(), nameBytes.end());  // ASCII: the same in either form
  fillUnits(szReaderName, *pcchReaderLen, units);
  *pcchReaderLen = static_cast<DWORD>(units.size());
  *pdwState = static_cast<DWORD>(get("out.state"));
  *pdwProtocol = static_cast<DWORD>(get("out.protocol"));
  const std::vector<uint8_t> atr = bytes("out.atr");
  // Uses the caller's capacity, so it has to run before the reported length replaces it.
  fill(pbAtr, *pcbAtrLen, atr);
  *pcbAtrLen = static_cast<DWORD>(scriptedLength("out.atrLen", atr));
  return 0;
}

}  // namespace

extern "C" {

// A const object at namespace scope has internal linkage in C++ unless it is declared extern
// first; these declarations give the definitions below external linkage and the export attribute.
FAKE_PCSC_EXPORT extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
FAKE_PCSC_EXPORT extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
FAKE_PCSC_EXPORT extern const SCARD_IO_REQUEST g_rgSCardRawPci;
#ifndef FAKE_PCSC_OMIT_g_rgSCardT0Pci
const SCARD_IO_REQUEST g_rgSCardT0Pci = {1, sizeof(SCARD_IO_REQUEST)};
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardT1Pci
const SCARD_IO_REQUEST g_rgSCardT1Pci = {2, sizeof(SCARD_IO_REQUEST)};
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardRawPci
const SCARD_IO_REQUEST g_rgSCardRawPci = {4, sizeof(SCARD_IO_REQUEST)};
#endif

}  // extern "C"

namespace {
// This library's own structure addresses (0 where the variant lacks one), so that a test can
// tell whose structure a bridge in a mixed state passed.
void recordOwnStructures() {
#ifndef FAKE_PCSC_OMIT_g_rgSCardT0Pci
  // A test compares these keys with in.sendPciAddr, which SCardTransmit records.
  put("pci.T0", addressOf(&g_rgSCardT0Pci));
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardT1Pci
  put("pci.T1", addressOf(&g_rgSCardT1Pci));
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardRawPci
  put("pci.Raw", addressOf(&g_rgSCardRawPci));
#endif
}
}  // namespace

extern "C" {

// Passes resetAll rather than the store's own reset, so that the exported reset also puts the
// structure addresses back.
FAKELIB_CONTROL_FUNCTIONS(fake_pcsc, store, resetAll)

#ifndef FAKE_PCSC_OMIT_SCardEstablishContext
FAKE_PCSC_EXPORT LONG FAKE_API SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                                     LPSCARDCONTEXT phContext) {
  const LONG rv = enter("SCardEstablishContext");
  put("in.scope", asRecorded(dwScope));
  // Recorded as 0 or 1, so the -1 from the reset still means that no call was made.
  put("in.reserved1", pvReserved1 != nullptr);
  put("in.reserved2", pvReserved2 != nullptr);
  if (rv == 0) {
    // Echo mode needs a distinct context per call, because connect() derives the card handle from
    // it.
    const int64_t context = get("mode.echo") ? nextContext.fetch_add(1) : get("out.context");
    *phContext = static_cast<SCARDCONTEXT>(context);
  }
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardReleaseContext
// Handles are not tracked: any value is accepted and recorded, and the result comes from the
// script alone.
FAKE_PCSC_EXPORT LONG FAKE_API SCardReleaseContext(SCARDCONTEXT hContext) {
  const LONG rv = enter("SCardReleaseContext");
  put("in.context", asRecorded(hContext));
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardListReaders
FAKE_PCSC_EXPORT LONG FAKE_API NAME_A(SCardListReaders)(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                                                        LPDWORD pcchReaders) {
  return listReaders(hContext, mszGroups, mszReaders, pcchReaders);
}
#if defined(_WIN32)
// Only the deduced character type differs from the A form; both share the same keys and count as
// the same function in the log.
FAKE_PCSC_EXPORT LONG FAKE_API SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                                                 LPDWORD pcchReaders) {
  return listReaders(hContext, mszGroups, mszReaders, pcchReaders);
}
#endif
#endif

#ifndef FAKE_PCSC_OMIT_SCardConnect
FAKE_PCSC_EXPORT LONG FAKE_API NAME_A(SCardConnect)(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                                                    DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                                                    LPDWORD pdwActiveProtocol) {
  return connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}
#if defined(_WIN32)
// Shares connect() with the A form, and additionally leaves the raw UTF-16 name in in.readerUnits.
FAKE_PCSC_EXPORT LONG FAKE_API SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                                             DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                                             LPDWORD pdwActiveProtocol) {
  return connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}
#endif
#endif

#ifndef FAKE_PCSC_OMIT_SCardReconnect
FAKE_PCSC_EXPORT LONG FAKE_API SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                                              DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
  const LONG rv = enter("SCardReconnect");
  put("in.card", asRecorded(hCard));
  put("in.shareMode", asRecorded(dwShareMode));
  put("in.preferredProtocols", asRecorded(dwPreferredProtocols));
  put("in.initialization", asRecorded(dwInitialization));
  // A failed reconnect leaves the caller's protocol variable as it was.
  if (rv == 0) *pdwActiveProtocol = static_cast<DWORD>(get("out.activeProtocol"));
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardDisconnect
FAKE_PCSC_EXPORT LONG FAKE_API SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  const LONG rv = enter("SCardDisconnect");
  put("in.card", asRecorded(hCard));
  // SCardEndTransaction records under the same key, so the value belongs to whichever of the two
  // was called last.
  put("in.disposition", asRecorded(dwDisposition));
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardBeginTransaction
FAKE_PCSC_EXPORT LONG FAKE_API SCardBeginTransaction(SCARDHANDLE hCard) {
  // No lock is taken for the card, so overlapping transactions do not block each other here;
  // in.transmitOverlapMax shows whether the caller kept its transmits apart.
  const LONG rv = enter("SCardBeginTransaction");
  put("in.card", asRecorded(hCard));
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardEndTransaction
FAKE_PCSC_EXPORT LONG FAKE_API SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  const LONG rv = enter("SCardEndTransaction");
  put("in.card", asRecorded(hCard));
  put("in.disposition", asRecorded(dwDisposition));
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardTransmit
FAKE_PCSC_EXPORT LONG FAKE_API SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                                             LPCBYTE pbSendBuffer, DWORD cbSendLength,
                                             SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                                             LPDWORD pcbRecvLength) {
  const LONG rv = enter("SCardTransmit");
  // Lives until the function returns, so the count covers failing and queued answers as well, and
  // the scripted delay passes before any of them.
  const OverlapProbe overlap;
  // Echo mode is meant for concurrent callers: it skips the argument keys, the overwriting and the
  // queue, which all threads would share.
  const bool echo = get("mode.echo") != 0;
  if (!echo) {
    put("in.card", asRecorded(hCard));
    // Stays -1 for a structure that is none of this library's; 0 is a null pointer, and 1 to 3 are
    // T0, T1 and Raw. The reset value of -2 means that no transmit was recorded.
    int64_t pci = -1;
    if (pioSendPci == nullptr) pci = 0;
#ifndef FAKE_PCSC_OMIT_g_rgSCardT0Pci
    if (pioSendPci == &g_rgSCardT0Pci) pci = 1;
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardT1Pci
    if (pioSendPci == &g_rgSCardT1Pci) pci = 2;
#endif
#ifndef FAKE_PCSC_OMIT_g_rgSCardRawPci
    if (pioSendPci == &g_rgSCardRawPci) pci = 3;
#endif
    put("in.sendPci", pci);
    put("in.sendPciAddr", addressOf(pioSendPci));
    // With a null pointer the two fields keep what an earlier call left in them, so in.sendPci has
    // to be checked first.
    if (pioSendPci != nullptr) {
      put("in.sendPciProtocol", asRecorded(pioSendPci->dwProtocol));
      put("in.sendPciLength", asRecorded(pioSendPci->cbPciLength));
    }
    put("in.recvPci", pioRecvPci != nullptr);
    put("in.sendLen", asRecorded(cbSendLength));
    put("in.recvLenIn", asRecorded(*pcbRecvLength));
    putBytes("in.send", pbSendBuffer, cbSendLength);
    // in.send holds only the latest command, while this log gathers them in order, each with its
    // length in front.
    store.appendFrame("in.sendLog", pbSendBuffer, cbSendLength);
    // A library that writes into the send buffer, whatever it answers, must not reach the
    // caller's array.
    const std::vector<uint8_t> overwrite = bytes("out.sendOverwrite");
    // Comes after the recording, so the keys hold the bytes as they were sent, and before any
    // return, so it happens for failing calls too.
    if (!overwrite.empty()) fill(const_cast<BYTE*>(pbSendBuffer), cbSendLength, overwrite);
    int64_t queuedRv = 0;
    std::vector<uint8_t> queued;
    // A queued frame outranks both the scripted result and out.recv. The frame 00 00 00 00, 00 02,
    // 90 00 answers success with two bytes; a nonzero code returns at once and leaves the receive
    // buffer and length alone.
    if (store.popFrame("out.recvQueue", &queuedRv, &queued)) {
      if (queuedRv != 0) return static_cast<LONG>(queuedRv);
      fill(pbRecvBuffer, *pcbRecvLength, queued);
      *pcbRecvLength = static_cast<DWORD>(queued.size());
      return 0;
    }
  }
  // Checked only now, so that a scripted failure has still been recorded in full.
  if (rv != 0) return rv;
  if (echo) {
    // The command, then the card handle: each thread can tell its own answer.
    std::vector<uint8_t> answer(pbSendBuffer, pbSendBuffer + cbSendLength);
    const uint64_t card = static_cast<uint64_t>(hCard);
    // Eight bytes, lowest first: card 0x10001 is appended as 01 00 01 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) answer.push_back(static_cast<uint8_t>(card >> (8 * i)));
    fill(pbRecvBuffer, *pcbRecvLength, answer);
    *pcbRecvLength = static_cast<DWORD>(answer.size());
    return 0;
  }
  const std::vector<uint8_t> response = bytes("out.recv");
  // Copies no more than the caller has room for, while the length reported may be larger, as the
  // script says.
  fill(pbRecvBuffer, *pcbRecvLength, response);
  *pcbRecvLength = static_cast<DWORD>(scriptedLength("out.recvLen", response));
  return 0;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardControl
FAKE_PCSC_EXPORT LONG FAKE_API SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer,
                                            DWORD cbSendLength, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                                            LPDWORD lpBytesReturned) {
  const LONG rv = enter("SCardControl");
  put("in.card", asRecorded(hCard));
  put("in.controlCode", asRecorded(dwControlCode));
  put("in.sendLen", asRecorded(cbSendLength));
  put("in.controlRecvLen", asRecorded(cbRecvLength));
  // Shares in.send and in.sendLen with SCardTransmit, so they describe whichever call came last;
  // in.sendLog is not extended here.
  putBytes("in.send", pbSendBuffer, cbSendLength);
  const std::vector<uint8_t> overwrite = bytes("out.sendOverwrite");
  if (!overwrite.empty()) fill(const_cast<void*>(pbSendBuffer), cbSendLength, overwrite);
  if (rv != 0) return rv;
  const std::vector<uint8_t> response = bytes("out.control");
  // out.control is empty after a reset, so an unscripted call succeeds with 0 bytes returned.
  fill(pbRecvBuffer, cbRecvLength, response);
  *lpBytesReturned = static_cast<DWORD>(scriptedLength("out.controlLen", response));
  return 0;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardStatus
FAKE_PCSC_EXPORT LONG FAKE_API NAME_A(SCardStatus)(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen,
                                                   LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                                                   LPDWORD pcbAtrLen) {
  return status(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}
#if defined(_WIN32)
FAKE_PCSC_EXPORT LONG FAKE_API SCardStatusW(SCARDHANDLE hCard, LPWSTR szReaderName, LPDWORD pcchReaderLen,
                                            LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return status(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}
#endif
#endif

#ifndef FAKE_PCSC_OMIT_SCardGetStatusChange
FAKE_PCSC_EXPORT LONG FAKE_API NAME_A(SCardGetStatusChange)(SCARDCONTEXT hContext, DWORD dwTimeout,
                                                            NAME_A(SCARD_READERSTATE) * rgReaderStates,
                                                            DWORD cReaders) {
  return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}
#if defined(_WIN32)
FAKE_PCSC_EXPORT LONG FAKE_API SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                                     SCARD_READERSTATEW* rgReaderStates, DWORD cReaders) {
  return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}
#endif
#endif

#ifndef FAKE_PCSC_OMIT_SCardCancel
FAKE_PCSC_EXPORT LONG FAKE_API SCardCancel(SCARDCONTEXT hContext) {
  const LONG rv = enter("SCardCancel");
  put("in.context", asRecorded(hContext));
  // While the lock is held no waiter can leave the list, so each pointer in it is still valid.
  std::lock_guard<std::mutex> lock(waitersMutex);
  for (Waiter* w : waiters) {
    // Marks all calls waiting on this context, whatever result is scripted for the cancel itself.
    // They notice at their next 2 ms step; with none waiting, nothing is kept for a later call.
    if (w->context == hContext) w->cancelled = true;
  }
  return rv;
}
#endif

#ifndef FAKE_PCSC_OMIT_SCardGetAttrib
FAKE_PCSC_EXPORT LONG FAKE_API SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                                              LPDWORD pcbAttrLen) {
  const LONG rv = enter("SCardGetAttrib");
  put("in.card", asRecorded(hCard));
  put("in.attrId", asRecorded(dwAttrId));
  put("in.attrLenIn", asRecorded(*pcbAttrLen));
  // Tells a length query, which passes a null buffer, from a fetch. For the former, fill() copies
  // nothing and the length is still reported.
  put("in.attrBuf", pbAttr != nullptr);
  if (rv != 0) return rv;
  const std::vector<uint8_t> attribute = bytes("out.attr");
  fill(pbAttr, *pcbAttrLen, attribute);
  *pcbAttrLen = static_cast<DWORD>(scriptedLength("out.attrLen", attribute));
  return 0;
}
#endif

}  // extern "C"
