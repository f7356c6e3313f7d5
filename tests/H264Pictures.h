// How many pictures an ordinary H.264 reader finds in a byte-stream file: libavcodec's parser
// and decoder, as a player would use them.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kva::test {

inline int PicturesIn(const std::string& AStream) {
  const AVCodec* Codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* Parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* Context = avcodec_alloc_context3(Codec);
  avcodec_open2(Context, Codec, nullptr);
  AVPacket* Packet = av_packet_alloc();
  AVFrame* Frame = av_frame_alloc();
  std::string Padded = AStream + std::string(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
  int Pictures = 0;
  const auto Decode = [&](AVPacket* APacket) {
    avcodec_send_packet(Context, APacket);
    while (avcodec_receive_frame(Context, Frame) == 0) ++Pictures;
  };
  const uint8_t* Data = reinterpret_cast<const uint8_t*>(Padded.data());
  int Left = static_cast<int>(AStream.size());
  while (Left > 0) {
    const int Used = av_parser_parse2(Parser, Context, &Packet->data, &Packet->size, Data, Left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    Data += Used;
    Left -= Used;
    if (Packet->size > 0) Decode(Packet);
  }
  av_parser_parse2(Parser, Context, &Packet->data, &Packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (Packet->size > 0) Decode(Packet);
  Decode(nullptr);  // the end: whatever the decoder still holds
  av_frame_free(&Frame);
  av_packet_free(&Packet);
  avcodec_free_context(&Context);
  av_parser_close(Parser);
  return Pictures;
}

}  // namespace kva::test
