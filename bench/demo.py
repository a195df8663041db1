"""What `make demo` shows: grows with the package into a feature batch with timings."""
import kestrova as ks

if __name__ == "__main__":
    ks.TIMER(s="INIT")
    print("[+] kernel threads =", ks.set_numba_n_jobs(-1))
    ks.TIMER(s="READY")
