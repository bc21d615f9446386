# mk_dsp: high-pass, gain and speech gate, look-ahead, limiter, mixing chain.
