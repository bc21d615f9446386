# mk_dsp_echo: echo cancellation, alignment, drift correction, timeline.
