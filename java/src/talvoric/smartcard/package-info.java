/**
 * The loader of the native bridges and the version of these classes.
 *
 * <p>The jar carries the bridges for every platform it was built for under {@code
 * natives/<os>-<arch>/}; {@link talvoric.smartcard.NativeLoader} picks the running JVM's.
 */
package talvoric.smartcard;
