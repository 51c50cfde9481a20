// The provider's own natives as the PC/SC fuzz target sees them, and the calls that drive
// them from the input (pcsc_calls_fuzz.cpp).
#pragma once

#include <jni.h>

#include "FakeJni.h"

namespace pcsc_calls_fuzz {

void unbind();  // nothing bound, as before any bind

// Once, at start: the libraries bind may be given and what each binds.
void initialize();
// Before each input.
void beginInput();
// One native call chosen by method (0 to kMethods-1), its arguments from the input.
constexpr unsigned kMethods = 14;
void call(fakejni::Jvm& jvm, unsigned method);

}  // namespace pcsc_calls_fuzz

extern "C" {
JNIEXPORT jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_bind(JNIEnv*, jclass, jstring);
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(JNIEnv*, jclass, jlong);
JNIEXPORT jobjectArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_connect(JNIEnv*, jclass, jlong, jstring, jint, jint,
                                                                      jintArray);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(JNIEnv*, jclass, jlong, jint, jint, jint);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(JNIEnv*, jclass, jlong, jint);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(JNIEnv*, jclass, jlong);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(JNIEnv*, jclass, jlong, jint);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_status(JNIEnv*, jclass, jlong, jintArray);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_transmit(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                                            jint);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_control(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                                           jint);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(JNIEnv*, jclass, jlong, jint);
JNIEXPORT jboolean JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(JNIEnv*, jclass, jlong, jint,
                                                                                 jobjectArray, jintArray, jintArray,
                                                                                 jobjectArray);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_cancel(JNIEnv*, jclass, jlong);
}
