/**
 * The {@code javax.smartcardio} provider {@link talvoric.smartcard.provider.TalvoricProvider}:
 * the JDK's card API over the PC/SC bridge. Only the provider class is public; its terminals,
 * cards and channels are reached through {@code javax.smartcardio}'s own types.
 */
package talvoric.smartcard.provider;
