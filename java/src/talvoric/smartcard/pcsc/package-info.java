/**
 * The PC/SC bridge ({@link talvoric.smartcard.pcsc.Pcsc}), its one owner of the process-wide
 * binding ({@link talvoric.smartcard.pcsc.PcscLibrary}) and the names of the PC/SC return codes
 * ({@link talvoric.smartcard.pcsc.PcscCodes}).
 */
package talvoric.smartcard.pcsc;
