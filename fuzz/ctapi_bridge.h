// The CT-API bridge as the fuzz target sees it: its natives, and its slot table, which the
// target empties before each input and compares with what initLib and unloadLib must leave.
#pragma once

#include <jni.h>

namespace ctapi_fuzz {

constexpr int kSlotCount = 50;

struct Slot {
  const void* moduleHandle;
  const void* libHandle;
  const void* ctInit;
  const void* ctData;
  const void* ctClose;
  bool operator==(const Slot& o) const {
    return moduleHandle == o.moduleHandle && libHandle == o.libHandle && ctInit == o.ctInit && ctData == o.ctData &&
           ctClose == o.ctClose;
  }
  bool empty() const { return *this == Slot{}; }
};

Slot slot(int index);
// Gives every slot's library back and clears the table, as before any initLib.
void clearSlots();

}  // namespace ctapi_fuzz

extern "C" {
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_initLib(JNIEnv*, jclass, jstring);
JNIEXPORT void JNICALL Java_talvoric_smartcard_ctapi_CtApi_unloadLib(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_init(JNIEnv*, jclass, jint, jint, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_close(JNIEnv*, jclass, jint, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_data(JNIEnv*, jclass, jint, jint, jint, jint, jint,
                                                                jbyteArray, jint, jbyteArray);
}
