/* Library start-up and clean-up. q8z_init brings the whole library up once per process (FIPS
 * flag, memory, randomness, cipher suites, security policies, the built-in configurations,
 * extension tables, processor features) and registers a clean-up that runs at process exit.
 * q8z_cleanup releases the calling thread's randomness state. Both return 0, or -1 with the
 * thread's error set. */
#ifndef Q8Z_INIT_H
#define Q8Z_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

int q8z_init(void);
/* q8z_init without the clean-up at exit, for a library that does not own its process's exit: a
 * JVM runs the atexit handlers in System.exit while other threads still use q8z, which must then
 * find its configurations, randomness and memory module intact. The state lives until the
 * process ends. */
int q8z_init_without_exit_cleanup(void);
int q8z_cleanup(void);

/* The clean-up q8z_init registers with atexit: wipes the built-in configurations, releases the
 * exiting thread's and the process's randomness and shuts the memory module down. */
void q8z_cleanup_atexit(void);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_INIT_H */
