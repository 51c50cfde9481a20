// The PC/SC bridge as the fuzz target sees it: its natives, and its entry-point globals, which
// the target resets before each input and compares with what initLib must have bound.
#pragma once

#include <jni.h>

namespace pcsc_fuzz {

// The symbols initLib binds, in its lookup order.
constexpr int kSymbolCount = 14;
extern const char* const kSymbolNames[kSymbolCount];
enum Symbol {
  kEstablishContext, kListReaders, kDisconnect, kConnect, kStatus, kReconnect, kReleaseContext,
  kTransmit, kControl, kBeginTransaction, kEndTransaction, kT0Pci, kT1Pci, kRawPci,
};

struct Bound {
  const void* at[kSymbolCount];
};

Bound bound();       // what the globals hold now
void unbindAll();    // all null, as before any initLib

}  // namespace pcsc_fuzz

extern "C" {
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_initLib(JNIEnv*, jclass, jstring);
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(JNIEnv*, jclass, jlong);
JNIEXPORT jstring JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(JNIEnv*, jclass, jlong, jstring, jlong, jlong,
                                                                      jlongArray);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReconnect(JNIEnv*, jclass, jlong, jlong, jlong, jlong,
                                                                       jlongArray);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(JNIEnv*, jclass, jlong);
JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEndTransaction(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(JNIEnv*, jclass, jlong, jlong,
                                                                            jbyteArray);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(JNIEnv*, jclass, jlong, jlong,
                                                                           jbyteArray);
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(JNIEnv*, jclass, jlong, jlongArray,
                                                                          jlongArray);
}
