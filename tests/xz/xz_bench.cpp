// Throughput of the image's XZ decoder against liblzma's single-call buffer
// decoder on the same streams: ARM code packed with the ARM filter (as the
// kernel is), text, zeros, and a file named on the command line (an .xz
// stream as it is, anything else packed like the kernel). Prints MB/s of
// inflated data per decoder, the zeros apart, and on its last line
// "ratio <ours/liblzma>", the geometric mean of the two decoders' speed
// ratios over every stream but the zeros.
//
//   xz-bench [file] [--rounds N] [--only ours|liblzma] [--save DIR] [--file-only]
// --only runs one decoder (for profiling and instruction counting), --save
// writes each stream to DIR/<name>.xz, --file-only leaves out the built-in
// streams.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "boot/host_support.h"
#include "boot/unpack.h"
#include "tests/xz/xz_test_support.h"

namespace {

struct corpus {
  std::string name;
  bytes stream;
  bytes data; // empty when only the stream is known
  size_t inflated;
};

bytes pack(const bytes &data, bool arm, uint32_t preset) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, preset);
  lzma_filter filters[3];
  int n = 0;
  if (arm)
    filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lz};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t out_pos = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(), data.size(),
                                out.data(), &out_pos, out.size()) != LZMA_OK) {
    fprintf(stderr, "xz-bench: packing failed\n");
    exit(1);
  }
  out.resize(out_pos);
  return out;
}

// An .xz file's first stream, inflated by liblzma's streaming decoder.
bytes inflate_with_liblzma(const bytes &stream) {
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&z, UINT64_MAX, 0) != LZMA_OK)
    exit(1);
  bytes out;
  uint8_t chunk[1 << 16];
  z.next_in = stream.data();
  z.avail_in = stream.size();
  lzma_ret r;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    r = lzma_code(&z, LZMA_FINISH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (r == LZMA_OK);
  lzma_end(&z);
  if (r != LZMA_STREAM_END) {
    fprintf(stderr, "xz-bench: liblzma does not decode the file (%d)\n", r);
    exit(1);
  }
  return out;
}

// The file's bytes; empty (with a warning) when it cannot be read, so that
// the benchmark still runs, say before the test kernel has been built.
bytes read_whole_file(const char *path) {
  bytes data;
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "xz-bench: cannot open %s; going on without it\n", path);
    return data;
  }
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One decode with the image's decoder; the heap is set up as the boot does.
double time_ours(const corpus &c, uint8_t *out, uint8_t *heap, size_t heap_size) {
  const auto start = std::chrono::steady_clock::now();
  host_boot_reset(heap, heap_size);
  fill_crc32_byte_table();
  const xz_hooks hooks = unpack_xz_hooks();
  xz_decoder *d = xz_dec_init(0, 0, &hooks);
  xz_buffer b = {c.stream.data(), 0, c.stream.size(), out, 0, c.inflated};
  const xz_result r = d != nullptr ? xz_dec_run(d, &b) : xz_result_out_of_memory;
  xz_dec_end(d);
  const double t = seconds_since(start);
  if (r != xz_result_stream_end || b.out_pos != c.inflated) {
    fprintf(stderr, "xz-bench: %s: our decoder failed (%s)\n", c.name.c_str(), result_name(r).c_str());
    exit(1);
  }
  return t;
}

double time_liblzma(const corpus &c, uint8_t *out) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, c.stream.data(), &in_pos,
                                               c.stream.size(), out, &out_pos, c.inflated);
  const double t = seconds_since(start);
  if (r != LZMA_OK || out_pos != c.inflated) {
    fprintf(stderr, "xz-bench: %s: liblzma failed (%d)\n", c.name.c_str(), r);
    exit(1);
  }
  return t;
}

void save_stream(const std::string &dir, const corpus &c) {
  std::string name = c.name;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos)
    name = name.substr(slash + 1);
  const std::string path = dir + "/" + name + ".xz";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(c.stream.data(), 1, c.stream.size(), f) != c.stream.size()) {
    fprintf(stderr, "xz-bench: cannot write %s\n", path.c_str());
    exit(1);
  }
  fclose(f);
}

void print_row(const corpus &c, double ours, double ref) {
  printf("%-24s %10zu %10zu %12.1f %12.1f\n", c.name.c_str(), c.stream.size(), c.inflated,
         c.inflated / ours / 1e6, c.inflated / ref / 1e6);
}

} // namespace

int main(int argc, char **argv) {
  const char *file = nullptr;
  int rounds = 5;
  std::string only;
  std::string save_dir;
  bool file_only = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (strcmp(argv[i], "--save") == 0 && i + 1 < argc)
      save_dir = argv[++i];
    else if (strcmp(argv[i], "--file-only") == 0)
      file_only = true;
    else
      file = argv[i];
  }

  std::vector<corpus> corpora;
  if (!file_only) {
    const bytes arm = arm_code(0);
    corpora.push_back({"arm-code", pack(arm, true, 9), arm, arm.size()});
    const bytes text = plain_text(4 * 1024 * 1024);
    corpora.push_back({"text", pack(text, false, 6), text, text.size()});
    const bytes zeros = zero_bytes(8 * 1024 * 1024);
    corpora.push_back({"zeros", pack(zeros, false, 6), zeros, zeros.size()});
  }
  const bytes file_data = file != nullptr ? read_whole_file(file) : bytes();
  if (!file_data.empty()) {
    const bytes &data = file_data;
    static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
    if (data.size() >= 6 && memcmp(data.data(), magic, 6) == 0) {
      const bytes inflated = inflate_with_liblzma(data);
      corpora.push_back({file, data, inflated, inflated.size()});
    } else {
      corpora.push_back({file, pack(data, true, 9), data, data.size()});
    }
  }

  static uint8_t heap[64 * 1024];
  struct timing {
    const corpus *c;
    double ours, ref;
  };
  std::vector<timing> timings;
  for (const corpus &c : corpora) {
    if (!save_dir.empty())
      save_stream(save_dir, c);
    bytes out(c.inflated + 1);
    double best_ours = 1e9, best_ref = 1e9;
    for (int r = 0; r < rounds; ++r) {
      if (only != "liblzma") {
        best_ours = std::min(best_ours, time_ours(c, out.data(), heap, sizeof heap));
        if (memcmp(out.data(), c.data.data(), c.inflated) != 0) {
          fprintf(stderr, "xz-bench: %s: our output differs\n", c.name.c_str());
          return 1;
        }
      }
      if (only != "ours")
        best_ref = std::min(best_ref, time_liblzma(c, out.data()));
    }
    timings.push_back({&c, best_ours, best_ref});
  }
  // The zeros measure little but the zero-run and copy paths: apart, and
  // outside the ratio.
  printf("%-24s %10s %10s %12s %12s\n", "stream", "packed", "inflated", "ours MB/s",
         "liblzma MB/s");
  double log_sum = 0;
  int counted = 0;
  for (const timing &t : timings) {
    if (t.c->name == "zeros")
      continue;
    print_row(*t.c, t.ours, t.ref);
    log_sum += std::log(t.ref / t.ours);
    ++counted;
  }
  for (const timing &t : timings) {
    if (t.c->name != "zeros")
      continue;
    printf("apart:\n");
    print_row(*t.c, t.ours, t.ref);
  }
  printf("ratio %.3f\n", counted != 0 ? std::exp(log_sum / counted) : 0.0);
  return 0;
}
