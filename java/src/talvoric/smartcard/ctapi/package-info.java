/**
 * The CT-API bridge ({@link talvoric.smartcard.ctapi.CtApi}): CT-API card-terminal libraries
 * loaded into numbered slots and driven through their {@code CT_init}, {@code CT_data} and
 * {@code CT_close}.
 */
package talvoric.smartcard.ctapi;
