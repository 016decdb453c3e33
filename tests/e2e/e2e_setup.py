# What the end-to-end scripts share about their own set-up: the exit
# status of a script that cannot set itself up here, and the simulated
# host's user database through nss_wrapper in place of the machine's.
import os

# The exit status CTest reports as skipped (SKIP_CODE of tessorim_add_e2e).
SKIP = 77
NSS_WRAPPER = [os.path.join(d, "libnss_wrapper.so") for d in
               ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/lib/aarch64-linux-gnu")]


def cannot_run(reason):
    """The exit status of a script that cannot set itself up: under CI
    (CI set) it fails, elsewhere it is reported as skipped; never passed."""
    if os.environ.get("CI"):
        print("FAIL: cannot set up under CI: %s" % reason)
        return 1
    print("skipped: %s" % reason)
    return SKIP


def nss_wrapper():
    """The nss_wrapper library, or None when it is not installed."""
    return next((p for p in NSS_WRAPPER if os.path.exists(p)), None)


def simulated_users(env, root, wrapper):
    """env with the user database of the simulated root (zelsim init's
    R/etc/passwd and R/etc/group) in place of the machine's."""
    # Without deep binding: the sanitizers' runtime refuses a library that
    # nss_wrapper would load with RTLD_DEEPBIND.
    return dict(env, LD_PRELOAD=wrapper, NSS_WRAPPER_DISABLE_DEEPBIND="1",
                NSS_WRAPPER_PASSWD=os.path.join(root, "etc", "passwd"),
                NSS_WRAPPER_GROUP=os.path.join(root, "etc", "group"))
