// Keeps a host library valid while its directory has no sources yet.
