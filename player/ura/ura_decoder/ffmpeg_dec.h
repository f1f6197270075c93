#pragma once
// The software decoder back end over FFmpeg.
struct ura_decoder_ops;

// Fills the decoder table with the ffmpeg_dec_ functions.
void ffmpeg_dec_fill_ops(ura_decoder_ops* ops);
