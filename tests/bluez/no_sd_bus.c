/* A libsystemd.so.0 without sd-bus: found first through LD_LIBRARY_PATH, it
   stands for a machine whose libsystemd cannot serve the BlueZ backend. */
int vorn_no_sd_bus(void) { return 0; }
