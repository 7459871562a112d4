#include "netwrite.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace Velmora {

namespace {

void put_u32(std::FILE* f, uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void put_i16s(std::FILE* f, const std::vector<int16_t>& values) {
    std::vector<unsigned char> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        bytes[2 * i] = uint8_t(uint16_t(values[i]));
        bytes[2 * i + 1] = uint8_t(uint16_t(values[i]) >> 8);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
}

void put_i32s(std::FILE* f, const std::vector<int32_t>& values) {
    for (int32_t v : values)
        put_u32(f, uint32_t(v));
}

void put_i8s(std::FILE* f, const std::vector<int8_t>& values) {
    std::fwrite(values.data(), 1, values.size(), f);
}

}  // namespace

bool nnue_write(const char* fileName, const NetworkParams& params) {
    if (params.ft_biases.size() != size_t(kHalfDimensions)
        || params.ft_weights.size() != size_t(kHalfDimensions) * FtInDims
        || params.hidden1_biases.size() != size_t(HiddenDims)
        || params.hidden1_weights.size() != size_t(HiddenDims) * FtOutDims
        || params.hidden2_biases.size() != size_t(HiddenDims)
        || params.hidden2_weights.size() != size_t(HiddenDims) * HiddenDims
        || params.output_weights.size() != size_t(HiddenDims))
        return false;

    // The bytes go to a temporary name that is renamed once complete, so an
    // engine starting meanwhile never maps half a file and a failed write
    // leaves an earlier file of the name as it was.
    const std::string temporary = std::string(fileName) + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    // The description is not examined by the loader; pad a short text to its fixed length.
    char description[NnueDescriptionLength];
    std::memset(description, ' ', sizeof(description));
    const char text[] = "Velmora HalfKP(Friend) 41024 -> 256x2 -> 32 -> 32 -> 1";
    std::memcpy(description, text, sizeof(text) - 1);

    put_u32(f, NnueVersion);
    put_u32(f, NnueNetworkHash);
    put_u32(f, NnueDescriptionLength);
    std::fwrite(description, 1, sizeof(description), f);
    put_u32(f, NnueTransformerHash);
    put_i16s(f, params.ft_biases);
    put_i16s(f, params.ft_weights);
    put_u32(f, NnueHiddenHash);
    put_i32s(f, params.hidden1_biases);
    put_i8s(f, params.hidden1_weights);
    put_i32s(f, params.hidden2_biases);
    put_i8s(f, params.hidden2_weights);
    put_u32(f, uint32_t(params.output_bias));
    put_i8s(f, params.output_weights);

    const bool written = !std::ferror(f) && std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0 && written;
    std::error_code error;
    if (closed)
        std::filesystem::rename(temporary, fileName, error);
    if (closed && !error)
        return true;
    std::filesystem::remove(temporary, error);
    return false;
}

// Construction of the material network. Each perspective's accumulator holds
// D = own material - opponent material in units of 1/8 pawn-of-126 (pawn 16,
// knight 98, bishop 103, rook 160, queen 317), spread over 16 "thermometer"
// elements for +D and 16 for -D: element k (k = 0..15) has bias -127k, so after
// the 0..127 clamp it carries min(max(D - 127k, 0), 127), and the 16 elements
// together hold max(D, 0) exactly up to 2032 units (about 16 queens). The two
// hidden layers pass the side to move's 32 elements through unchanged (weight
// 64, undone by the shift), and the output weighs the +D elements by +102 and
// the -D elements by -102. The network score is therefore 102 D / 16, and the
// engine's evaluation 5/4 of that, about 7.97 D: 126 per pawn-equivalent unit
// of 16, i.e. the material balance on the 126/781/825/1276/2538 scale.
NetworkParams nnue_material_params() {
    constexpr int Chunks = 16;
    constexpr int OutputWeight = 102;
    // Indexed by piece offset / 64: pawn, knight, bishop, rook, queen, own then opponent.
    constexpr int Units[5] = {16, 98, 103, 160, 317};

    NetworkParams params;
    for (int k = 0; k < Chunks; ++k) {
        params.ft_biases[k] = int16_t(-127 * k);
        params.ft_biases[Chunks + k] = int16_t(-127 * k);
    }
    for (int ksq = 0; ksq < 64; ++ksq)
        for (int piece = 0; piece < 10; ++piece)
            for (int s = 0; s < 64; ++s) {
                const int feature = PS_END * ksq + PS_W_PAWN + 64 * piece + s;
                const int value = Units[piece / 2] * (piece % 2 == 0 ? 1 : -1);
                int16_t* w = &params.ft_weights[size_t(feature) * kHalfDimensions];
                for (int k = 0; k < Chunks; ++k) {
                    w[k] = int16_t(value);
                    w[Chunks + k] = int16_t(-value);
                }
            }
    for (int r = 0; r < 2 * Chunks; ++r) {
        params.hidden1_weights[r * FtOutDims + r] = 64;
        params.hidden2_weights[r * HiddenDims + r] = 64;
        params.output_weights[r] = int8_t(r < Chunks ? OutputWeight : -OutputWeight);
    }
    return params;
}

}  // namespace Velmora
