package talvoric.smartcard.tool;

/** The version the tool reports with --version. */
final class Version {
  /** A placeholder until the build stamps the project's version. */
  static final String NUMBER = "0.0.0-dev";

  private Version() {}
}
