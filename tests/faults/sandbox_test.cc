// Sessions under a seccomp filter and resource limits.
