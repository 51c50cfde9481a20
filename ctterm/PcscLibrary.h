// The PC/SC library the terminals run on, loaded at run time: the file named by the
// environment variable TALVORIC_CTPCSC_PCSC_LIBRARY, else the system's own (libpcsclite.so.1,
// winscard.dll from the system directory). The variable counts as unset in a process with
// raised privileges (setuid, setgid or file capabilities; an elevated token on Windows). It
// is loaded when the first terminal opens and given back when the last one closes, so that
// the variable is read again for the next session.
#pragma once

#include "ctpcsc_platform.h"
#include "dynlib.h"

namespace ctpcsc {

constexpr const char* kPcscLibraryVariable = "TALVORIC_CTPCSC_PCSC_LIBRARY";

struct PcscLibrary {
  dynlib::Handle module = nullptr;
  ctpcsc_platform::EstablishContextFn establishContext = nullptr;
  ctpcsc_platform::ReleaseContextFn releaseContext = nullptr;
  ctpcsc_platform::ListReadersFn listReaders = nullptr;
  ctpcsc_platform::GetStatusChangeFn getStatusChange = nullptr;
  ctpcsc_platform::ConnectFn connect = nullptr;
  ctpcsc_platform::ReconnectFn reconnect = nullptr;
  ctpcsc_platform::DisconnectFn disconnect = nullptr;
  ctpcsc_platform::StatusFn status = nullptr;
  ctpcsc_platform::TransmitFn transmit = nullptr;
  const SCARD_IO_REQUEST* t0Pci = nullptr;
  const SCARD_IO_REQUEST* t1Pci = nullptr;

  bool loaded() const { return module != nullptr; }
};

// Loads the library and binds every entry point; false, with nothing loaded, when the file
// cannot be loaded or lacks one of them, or the variable is 4096 bytes or longer.
bool loadPcsc(PcscLibrary& library);
void unloadPcsc(PcscLibrary& library);

}  // namespace ctpcsc
