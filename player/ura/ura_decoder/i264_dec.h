#pragma once
// The H.264 section back end (OS version "4.1" and later).
struct ura_decoder_ops;

// Fills the decoder table with the section back end's functions.
void i264_dec_fill_ops(ura_decoder_ops* ops);
