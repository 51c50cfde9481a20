// The native methods of talvoric.smartcard.ctapi.CtApi. initLib loads a CT-API library into the
// lowest free of 50 slots and binds its CT_init, CT_data and CT_close; init, close and data call
// them through the slot the caller names; unloadLib gives the library back and frees the slot.
// CT-API results go back to Java as return values. The bridge's own failures raise an
// UnsatisfiedLinkError and return -1, the link-error class being looked up on every call.
//
// Nothing is cached between calls and nothing comes from the heap: the buffers are locals.

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ctapi_platform.h"
#include "dynlib.h"
#include "jni_support.h"

using jni_support::findLinkErrorClass;
using jni_support::throwLinkError;
using jni_support::throwNullPointer;
using jni_support::WrittenBytes;
using namespace ctapi_platform;

namespace {

constexpr int MAX_CTAPI_LIBS = 50;
constexpr std::size_t kMessageBufferSize = 10000;
constexpr IU16 kResponseBufferSize = 65000;
constexpr jint kFailed = -1;

// One loaded CT-API library. A slot is free exactly when ctInit is null.
struct LibSlot {
  dynlib::Handle moduleHandle;  // the lookups go through this one
  dynlib::Handle libHandle;     // the loader reference the slot owns; unloadLib gives it back
  CtInitFn ctInit;
  CtDataFn ctData;
  CtCloseFn ctClose;
};
static_assert(sizeof(LibSlot) == 5 * sizeof(void*), "five pointer-wide fields");

// Written only by initLib and unloadLib; the caller serialises those two.
LibSlot libSlots[MAX_CTAPI_LIBS];

// Unsigned, so that a negative index is refused like one of 50 or more.
bool inRange(jint libParamIndex) {
  return static_cast<std::uint32_t>(libParamIndex) < static_cast<std::uint32_t>(MAX_CTAPI_LIBS);
}

IU16 low16(jint value) { return static_cast<IU16>(static_cast<std::uint32_t>(value)); }
IU8 low8(jint value) { return static_cast<IU8>(static_cast<std::uint32_t>(value)); }

// A CT-API result reaches Java widened with its sign: 0x80 becomes -128.
jint widen(IS8 result) { return static_cast<jint>(result); }

// Stores the lookup's result into its field first, null or not, and only then tests it.
template <typename T>
bool bind(JNIEnv* env, jclass linkErrorClass, dynlib::Handle module, const char* symbolName,
          const char* missingMessage, T& field) {
  field = reinterpret_cast<T>(dynlib::symbol(module, symbolName));
  if (field != nullptr) return true;
  throwLinkError(env, linkErrorClass, missingMessage);
  return false;
}

jint smallest(jint a, jint b) { return a < b ? a : b; }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_initLib(JNIEnv* env, jclass, jstring jPath) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return kFailed;
  int index = 0;
  while (index < MAX_CTAPI_LIBS && libSlots[index].ctInit != nullptr) ++index;
  // The path is not touched before this check.
  if (index == MAX_CTAPI_LIBS) {
    throwLinkError(env, linkErrorClass,
                   "Cannot load more CT-API libraries. All slots in the Talvoric CT-API wrapper DLL are occupied.");
    return kFailed;
  }
  if (jPath == nullptr) {
    throwNullPointer(env, "CT-API library path is null");
    return kFailed;
  }
  const char* path = env->GetStringUTFChars(jPath, nullptr);
  if (path == nullptr) return kFailed;  // the JVM's OutOfMemoryError stays pending; nothing loaded

  LibSlot& slot = libSlots[index];
  // A DLL given by its full path finds the DLLs it needs in its own folder.
  slot.libHandle = dynlib::loadWithDependenciesBeside(path);
  if (slot.libHandle == nullptr) {
    throwLinkError(env, linkErrorClass, "CT-API DLL not found");
    env->ReleaseStringUTFChars(jPath, path);
    return kFailed;
  }
  slot.moduleHandle = dynlib::moduleOf(path, slot.libHandle);
  // The first missing name is the one reported; the names after it are not looked up.
  const bool bound = bind(env, linkErrorClass, slot.moduleHandle, "CT_init", "CT_init missing in DLL", slot.ctInit) &&
                     bind(env, linkErrorClass, slot.moduleHandle, "CT_data", "CT_data missing in DLL", slot.ctData) &&
                     bind(env, linkErrorClass, slot.moduleHandle, "CT_close", "CT_close missing in DLL", slot.ctClose);
  env->ReleaseStringUTFChars(jPath, path);
  if (!bound) {
    // Given back and cleared as unloadLib leaves a slot: the index is free again, and a later
    // unloadLib of it cannot give the library back a second time.
    dynlib::unload(slot.libHandle);
    slot = LibSlot{};
    return kFailed;
  }
  return index;
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_ctapi_CtApi_unloadLib(JNIEnv* env, jclass, jint jLibParamIndex) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return;
  if (!inRange(jLibParamIndex)) {
    throwLinkError(env, linkErrorClass, "libParamIndex too large in unloadLib");
    return;
  }
  // No CT_close: closing the terminal is the caller's business.
  LibSlot& slot = libSlots[jLibParamIndex];
  if (!dynlib::unload(slot.libHandle)) {
    char message[kMessageBufferSize];
    std::snprintf(message, sizeof message, "CT-API DLL index %d could not be unloaded",
                  static_cast<int>(jLibParamIndex));
    throwLinkError(env, linkErrorClass, message);
  }
  // Cleared whether or not the library could be given back.
  slot = LibSlot{};
}

JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_init(JNIEnv* env, jclass, jint jLibParamIndex, jint jCtn,
                                                                jint jPn) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return kFailed;
  if (!inRange(jLibParamIndex)) {
    throwLinkError(env, linkErrorClass, "libParamIndex too large in CT_init");
    return kFailed;
  }
  const CtInitFn ctInit = libSlots[jLibParamIndex].ctInit;
  if (ctInit == nullptr) {
    throwLinkError(env, linkErrorClass, "reference to CT_init is NULL");
    return kFailed;
  }
  return widen(ctInit(low16(jCtn), low16(jPn)));
}

JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_close(JNIEnv* env, jclass, jint jLibParamIndex,
                                                                 jint jCtn) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return kFailed;
  if (!inRange(jLibParamIndex)) {
    throwLinkError(env, linkErrorClass, "libParamIndex too large in CT_close");
    return kFailed;
  }
  const CtCloseFn ctClose = libSlots[jLibParamIndex].ctClose;
  if (ctClose == nullptr) {
    throwLinkError(env, linkErrorClass, "reference to CT_close is NULL");
    return kFailed;
  }
  return widen(ctClose(low16(jCtn)));
}

JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_data(JNIEnv* env, jclass, jint jLibParamIndex, jint jCtn,
                                                                jint jDad, jint jSad, jint jLenc,
                                                                jbyteArray jCommand, jint jMaxLenr,
                                                                jbyteArray jResponse) {
  // The command elements come first, before the class lookup and the checks.
  if (jCommand == nullptr) {
    throwNullPointer(env, "command is null");
    return kFailed;
  }
  WrittenBytes command(env, jCommand);
  if (!command) return kFailed;  // the JVM's OutOfMemoryError stays pending; no CT_data
  IU8 dad = low8(jDad);
  IU8 sad = low8(jSad);
  IU16 lenr = kResponseBufferSize;  // not 65535: the buffer's own size

  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) {
    command.release();
    return kFailed;
  }
  if (!inRange(jLibParamIndex)) {
    throwLinkError(env, linkErrorClass, "libParamIndex too large in CT_data");
    command.release();
    return kFailed;
  }
  const CtDataFn ctData = libSlots[jLibParamIndex].ctData;
  if (ctData == nullptr) {
    throwLinkError(env, linkErrorClass, "reference to CT_data is NULL");
    command.release();
    return kFailed;
  }
  // The library reads lenc bytes of the elements: never more than the array holds.
  const IU16 lenc = low16(jLenc);
  if (lenc > env->GetArrayLength(jCommand)) {
    jni_support::throwNew(env, "java/lang/IllegalArgumentException", "lenc is larger than the command array");
    command.release();
    return kFailed;
  }
  // Checked right before the call, so that nothing is called for a null response.
  if (jResponse == nullptr) {
    throwNullPointer(env, "response is null");
    command.release();
    return kFailed;
  }

  IU8 response[kResponseBufferSize];
  const IS8 result = ctData(low16(jCtn), &dad, &sad, lenc, reinterpret_cast<IU8*>(command.get()), &lenr, response);
  // Mode 0 and before the result is looked at: what the library wrote into the command
  // reaches the Java array on every path. What it wrote into dad and sad does not.
  command.release();
  if (result < 0) return widen(result);  // the response array is not touched

  // Never past the buffer, the array or what the caller takes, whatever lenr the library reports.
  const jint responseLength = env->GetArrayLength(jResponse);
  const jint copyCount =
      smallest(smallest(static_cast<jint>(lenr), jMaxLenr), smallest(responseLength, kResponseBufferSize));
  WrittenBytes responseElements(env, jResponse);
  if (!responseElements) return kFailed;  // the JVM's OutOfMemoryError stays pending
  jbyte* out = responseElements.get();
  for (jint i = 0; i < copyCount; ++i) out[i] = static_cast<jbyte>(response[i]);
  responseElements.release();
  return static_cast<jint>(lenr);
}

}  // extern "C"
