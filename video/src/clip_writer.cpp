/* Writing clips: RGBA frames encoded with the codec the extension (or
 * --codec) names, in a pixel format that keeps the key where the codec
 * has one; the source clip's timing, colour tags, timecode and rotation
 * kept, and its audio and subtitle streams copied packet for packet. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "clip_av.h"

namespace {

/* The encoder an extension takes when --codec names none, and how it is
 * called in the line that says so. */
struct Choice {
    const char *ext, *encoder;
};
// An extension without a row here, such as .mpg, leaves the name empty in plan_for, which then
// asks FFmpeg for the container's own default codec.
const Choice choices[] = {
    {".mov", "prores_ks"}, {".mkv", "ffv1"},    {".webm", "libvpx-vp9"}, {".mp4", "libx264"},
    {".m4v", "libx264"},   {".avi", "ffv1"},    {".nut", "ffv1"},        {".mxf", "prores_ks"},
};

/* The pixel formats tried in turn: the first the encoder takes is used.
 * Packed RGBA for lossless FFV1 (the key's bits as they are), ProRes
 * 4444's 10-bit YUVA, then what VP9 and H.264 take; without the key,
 * H.264's and VP9's usual 4:2:0, ProRes 422 HQ. */
const AVPixelFormat with_alpha[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA420P,
                                    AV_PIX_FMT_NONE};
// Deeper formats come first, and the 8-bit YUVA420P closes the list, so an encoder whose alpha
// goes no deeper still keeps the key at the cost of depth.
const AVPixelFormat with_alpha_deep[] = {AV_PIX_FMT_RGBA64LE,    AV_PIX_FMT_GBRAP16LE, AV_PIX_FMT_YUVA444P16LE,
                                         AV_PIX_FMT_YUVA444P12LE, AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA420P,
                                         AV_PIX_FMT_NONE};
const AVPixelFormat opaque[] = {AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_NONE};
// YUV420P comes last for encoders built for 8 bits alone: the clip is then written with less depth
// rather than refused.
const AVPixelFormat opaque_deep[] = {AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE,
                                     AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};

bool takes(const AVCodec *codec, AVPixelFormat f)
{
    // An encoder that lists no formats counts as taking none: plan_for then refuses a format given
    // by name, and pick_pixels has nothing to choose from.
    if (!codec->pix_fmts) return false;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
        if (*p == f) return true;
    return false;
}

// The order of our own list decides first, whatever order the encoder lists its formats in. If
// none of ours fits, FFmpeg picks the encoder's format that loses least from the frames' own kind:
// an encoder that takes just RGB24 misses every entry of `opaque`, and opaque 8-bit frames then
// get RGB24.
AVPixelFormat pick_pixels(const AVCodec *codec, bool alpha, bool deep)
{
    const AVPixelFormat *list = alpha ? (deep ? with_alpha_deep : with_alpha) : (deep ? opaque_deep : opaque);
    for (const AVPixelFormat *p = list; *p != AV_PIX_FMT_NONE; p++)
        if (takes(codec, *p)) return *p;
    // The search below walks the encoder's list, so a null one has to stop here; plan_for turns
    // AV_PIX_FMT_NONE into its error.
    if (!codec->pix_fmts) return AV_PIX_FMT_NONE;
    AVPixelFormat from = alpha ? (deep ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA) : (deep ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24);
    // The result can lack alpha even when alpha was asked for, which is why writer_plan reports
    // the alpha of the chosen format and not the one requested.
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, from, alpha, nullptr);
}

bool has_alpha(AVPixelFormat f)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

/* ProRes takes its profile from the pixels: 422 HQ for 4:2:2, 4444 for
 * 4:4:4 with or without alpha. */
bool chroma_halved(AVPixelFormat f)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
    // log2_chroma_w is the shift from luma width to chroma width: 0 for 4:4:4, 1 for 4:2:2 and
    // 4:2:0.
    return d && d->log2_chroma_w > 0;
}

/* How the line calls an encoder. */
std::string codec_words(const AVCodec *codec, AVPixelFormat f)
{
    std::string name = codec->name;
    // The same test sets the profile in tune_encoder, so the words shown and the profile written
    // agree.
    if (name == "prores_ks") return chroma_halved(f) ? "ProRes 422 HQ" : "ProRes 4444";
    if (name == "ffv1") return "FFV1 lossless";
    if (name == "libvpx-vp9") return has_alpha(f) ? "VP9 with alpha" : "VP9";
    if (name == "libx264") return "H.264";
    return codec->long_name ? codec->long_name : name;
}

/* The pixel formats an encoder takes, by name, for the line that lists
 * them. */
std::string pixel_names(const AVCodec *codec)
{
    // A null list gives an empty string, and plan_for then leaves out the "it takes" part of its
    // message.
    std::string names;
    for (const AVPixelFormat *p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; p++)
        names += (names.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*p));
    return names;
}

/* How --quality reaches an encoder: as its crf (lower is better) where it
 * has one, else as its qscale (ffmpeg's -qscale:v, lower is better), over
 * the range the encoder takes; `whole` where it takes whole numbers only. */
struct QualityScale {
    bool crf;
    // Both ends are allowed values.
    double lo, hi;
    bool whole;
};
struct KnownScale {
    const char *encoder;
    QualityScale scale;
};
// These rows are looked up before the encoder's own crf option, so their ranges win over whatever
// that option declares.
const KnownScale known_scales[] = {
    {"libx264", {true, 0, 51, false}},
    {"libx265", {true, 0, 51, false}},
    {"libvpx-vp9", {true, 0, 63, true}},
    {"prores_ks", {false, 1, 64, true}},
};

QualityScale quality_scale(const AVCodec *codec)
{
    for (const KnownScale &k : known_scales)
        if (strcmp(codec->name, k.encoder) == 0) return k.scale;
    // The fake-object search reads the option from the encoder's class alone, so a quality can be
    // checked before any encoder context exists.
    const AVOption *crf = codec->priv_class
                              ? av_opt_find((void *)&codec->priv_class, "crf", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)
                              : nullptr;
    // A negative minimum is raised to 0, because a negative quality already means that none was
    // asked for.
    if (crf) return {true, crf->min > 0 ? crf->min : 0, crf->max, crf->type == AV_OPT_TYPE_INT};
    /* the MPEG family's quantiser scale */
    return {false, 1, 31, false};
}

std::string number_text(double v)
{
    char buf[32];
    // %g drops trailing zeros, so a limit reads "51" and not "51.000000".
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

/* Whether the encoder takes the quality asked for; false, with *err. */
bool quality_ok(const AVCodec *codec, double q, const std::string &path, std::string *err)
{
    // Negative means that no quality was given; tune_encoder then keeps its own defaults.
    if (q < 0) return true;
    const AVCodecDescriptor *d = avcodec_descriptor_get(codec->id);
    // Only a codec that is lossless and nothing else is refused. One that can be both, such as
    // H.264, goes on to the range check.
    if (d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY)) {
        *err = "cannot write " + path + ": " + codec->name + " is lossless and takes no --quality";
        return false;
    }
    QualityScale k = quality_scale(codec);
    // For libvpx-vp9, 24 passes, 24.5 fails as not whole and 64 fails as above 63; libx264 takes
    // 24.5. For prores_ks, 0 fails because its scale starts at 1.
    if (q < k.lo || q > k.hi || (k.whole && q != floor(q))) {
        *err = "cannot write " + path + ": --quality for " + codec->name + " is its " + (k.crf ? "crf" : "qscale") +
               ", " + (k.whole ? "a whole number " : "") + "from " + number_text(k.lo) + " to " + number_text(k.hi) +
               " (lower is better)";
        return false;
    }
    return true;
}

}  // namespace

/* The encoder, pixel format and container for a clip. */
static bool plan_for(const ClipOutput &out, const AVOutputFormat **fmt, const AVCodec **codec, AVPixelFormat *pixels,
                     std::string *err)
{
    *fmt = av_guess_format(nullptr, out.path.c_str(), nullptr);
    if (!*fmt) {
        *err = "cannot write " + out.path + ": no container of that name";
        return false;
    }
    // A codec named by the caller wins over the extension's choice.
    std::string name = out.codec;
    if (name.empty()) {
        std::string ext = file_extension(out.path);
        for (const Choice &c : choices)
            if (ext == c.ext) name = c.encoder;
    }
    if (!name.empty()) {
        *codec = avcodec_find_encoder_by_name(name.c_str());
        if (!*codec) {
            *err = "cannot write " + out.path + ": this FFmpeg has no encoder " + name;
            return false;
        }
    } else {
        AVCodecID id = av_guess_codec(*fmt, nullptr, out.path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
        *codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
        if (!*codec) {
            *err = "cannot write " + out.path + ": no video encoder for this container; --codec NAME chooses one";
            return false;
        }
    }
    // The lookup by name finds encoders of any media type, so an audio encoder's name gets as far
    // as this.
    if ((*codec)->type != AVMEDIA_TYPE_VIDEO) {
        *err = "cannot write " + out.path + ": " + (*codec)->name + " is not a video encoder";
        return false;
    }
    // Only a definite "no" (0) refuses: a negative answer means FFmpeg does not know, and the
    // muxer decides when the header is written. take_source is stricter with copied streams.
    if (avformat_query_codec(*fmt, (*codec)->id, FF_COMPLIANCE_NORMAL) == 0) {
        *err = "cannot write " + out.path + ": the container cannot hold " + (*codec)->name;
        return false;
    }
    if (!quality_ok(*codec, out.quality, out.path, err)) return false;
    // A format given by name is taken as it stands, without a look at out.alpha or out.deep, so
    // naming one without alpha drops the key. It must be in the encoder's list.
    if (!out.pixels.empty()) {
        *pixels = av_get_pix_fmt(out.pixels.c_str());
        if (*pixels == AV_PIX_FMT_NONE || !takes(*codec, *pixels)) {
            std::string names = pixel_names(*codec);
            *err = "cannot write " + out.path + ": " + (*codec)->name + " takes no pixel format " + out.pixels +
                   (names.empty() ? "" : "; it takes " + names);
            return false;
        }
        return true;
    }
    *pixels = pick_pixels(*codec, out.alpha, out.deep);
    if (*pixels == AV_PIX_FMT_NONE) {
        *err = "cannot write " + out.path + ": " + (*codec)->name + " takes no pixel format this command makes";
        return false;
    }
    return true;
}

// Runs the same plan_for that start runs later, so the line describes what will be written. It
// opens no file and no encoder, and on failure *plan is left untouched.
bool writer_plan(const ClipOutput &out, ClipPlan *plan, std::string *err)
{
    const AVOutputFormat *fmt;
    const AVCodec *codec;
    AVPixelFormat pixels;
    if (!plan_for(out, &fmt, &codec, &pixels, err)) return false;
    plan->encoder = codec->name;
    plan->pixels = av_get_pix_fmt_name(pixels);
    plan->alpha = has_alpha(pixels);
    plan->line = out.path + ": " + codec_words(codec, pixels) + " (" + plan->encoder + ", " + plan->pixels + ")" +
                 (plan->alpha ? ", the key in its alpha" : "");
    return true;
}

// Every pointer is null until start has made its object, so writer_abandon can release a writer
// that failed at any step. The command has a wrapper of the same name in clip_files.cpp, whose
// `inner` points to this one; the two are different structs.
struct ClipWriter {
    ClipOutput o;
    std::string tmp;
    AVFormatContext *out = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *vst = nullptr;
    AVPixelFormat pixels = AV_PIX_FMT_NONE;
    SwsContext *sws = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    // Float frames as 16-bit words on their way to the encoder, kept between frames so the memory
    // is reused.
    std::vector<uint16_t> deep;
    bool header = false;
    long long last = AV_NOPTS_VALUE, step = 1; /* the last frame's time and a frame's length (encoder's time base) */
    /* the source's other streams, read by a demuxer of their own */
    AVFormatContext *src = nullptr;
    std::vector<int> map;       /* source stream -> output stream, or -1 */
    // The unit of o.first_pts, of the times given to writer_write and of the encoder when there is
    // a source.
    AVRational src_tb{1, 1};    /* the source video's time base */
    AVPacket *spkt = nullptr;
    // spkt_held marks a packet read ahead whose time has not come yet; it waits in spkt for the
    // next copy_streams. src_done is set once reading ends, so the source is not read again.
    bool spkt_held = false, src_done = false;
};

/* The source's timing, tags and other streams: opened for reading, the
 * streams the container can hold added to the output. */
static bool take_source(ClipWriter *w, AVRational *rate, AVStream **src_video, std::string *notes, std::string *err)
{
    const ClipOutput &o = w->o;
    int e = avformat_open_input(&w->src, o.source.c_str(), nullptr, nullptr);
    if (e >= 0) e = avformat_find_stream_info(w->src, nullptr);
    if (e < 0) {
        *err = "cannot read " + o.source + ": " + av_text(e);
        return false;
    }
    // The same selection as the reader's open_container, so the frame times passed in belong to
    // this stream.
    int vs = av_find_best_stream(w->src, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) {
        *err = "cannot read " + o.source + ": it holds no video stream";
        return false;
    }
    *src_video = w->src->streams[vs];
    w->src_tb = (*src_video)->time_base;
    *rate = (*src_video)->avg_frame_rate.num > 0 ? (*src_video)->avg_frame_rate : (*src_video)->r_frame_rate;
    // The output's video stream was made first and has index 0. A source with video 0, audio 1,
    // data 2 and subtitles 3 gives {-1, 1, -1, 2} when the container can hold both copied streams.
    w->map.assign(w->src->nb_streams, -1);
    for (unsigned i = 0; i < w->src->nb_streams; i++) {
        AVStream *st = w->src->streams[i];
        AVMediaType t = st->codecpar->codec_type;
        if ((int)i == vs || (t != AVMEDIA_TYPE_AUDIO && t != AVMEDIA_TYPE_SUBTITLE)) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        // Here anything but a definite "yes" leaves the stream out with a note, since a stream the
        // muxer refuses would make the header fail, and the whole clip with it.
        if (avformat_query_codec(w->out->oformat, st->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
            st->discard = AVDISCARD_ALL;
            *notes += o.path + ": the " + (t == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle") + " stream " +
                      std::to_string(i) + " (" + avcodec_get_name(st->codecpar->codec_id) +
                      ") cannot go into this container and is left out\n";
            continue;
        }
        AVStream *os = avformat_new_stream(w->out, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, st->codecpar) < 0) {
            *err = "cannot write " + o.path + ": " + av_text(AVERROR(ENOMEM));
            return false;
        }
        // The tag belongs to the source's container; 0 lets the output's muxer choose its own.
        os->codecpar->codec_tag = 0;
        // A request only: writing the header may change it, so copy_streams rescales each packet
        // to the stream's final time base.
        os->time_base = st->time_base;
        os->disposition = st->disposition;
        av_dict_copy(&os->metadata, st->metadata, 0);
        w->map[i] = os->index;
    }
    av_dict_copy(&w->out->metadata, w->src->metadata, 0);
    // A null value removes the key, so the source's encoder tag is not carried into the new file.
    av_dict_set(&w->out->metadata, "encoder", nullptr, 0);
    return true;
}

/* The timecode of the first frame written: the source's, moved on by the
 * frames before it. */
static std::string first_timecode(const ClipWriter *w, const AVStream *src_video, AVRational rate)
{
    AVDictionaryEntry *tc = av_dict_get(src_video->metadata, "timecode", nullptr, 0);
    if (!tc) tc = av_dict_get(w->src->metadata, "timecode", nullptr, 0);
    if (!tc) return "";
    // first_frame counts from 1, so frame 1 needs no shift; without a usable rate the text cannot
    // be moved and stays as it is.
    if (w->o.first_frame <= 1 || rate.num <= 0) return tc->value;
    AVTimecode code;
    char buf[AV_TIMECODE_STR_SIZE];
    // Text that does not parse as a timecode is passed on unchanged.
    if (av_timecode_init_from_string(&code, rate, tc->value, nullptr) < 0) return tc->value;
    // At 25 frames a second, 01:00:00:00 with first_frame 26 moves on by 25 frames and becomes
    // 01:00:01:00.
    return av_timecode_make_string(&code, buf, (int)(w->o.first_frame - 1));
}

/* The video encoder's settings for the codecs the extensions choose. */
static void tune_encoder(ClipWriter *w, const AVCodec *codec)
{
    std::string name = codec->name;
    // These settings are read when the encoder is opened, so this must run before avcodec_open2
    // and after w->pixels is chosen.
    void *priv = w->enc->priv_data;
    if (name == "prores_ks") {
        av_opt_set(priv, "profile", chroma_halved(w->pixels) ? "hq" : "4444", 0);
    } else if (name == "ffv1") {
        /* slices fixed, so the file does not depend on the threads there are */
        w->enc->level = 3;
        // FFV1 divides frames into slices from its version 3 on, hence the level set above.
        w->enc->slices = 4;
    } else if (name == "libvpx-vp9") {
        // With a bit rate of 0 libvpx takes crf as constant quality; a positive rate would make it
        // a limit on the bits as well.
        w->enc->bit_rate = 0;
        av_opt_set(priv, "crf", "24", 0);
        av_opt_set(priv, "deadline", "good", 0);
        av_opt_set(priv, "cpu-used", "4", 0);
        av_opt_set(priv, "row-mt", "1", 0);
        // libvpx's alternate reference frames do not work together with an alpha channel.
        if (has_alpha(w->pixels)) av_opt_set(priv, "auto-alt-ref", "0", 0);
    } else if (name == "libx264") {
        av_opt_set(priv, "crf", "18", 0);
    }
    /* --quality, as ffmpeg's -crf or -qscale:v sets it */
    double q = w->o.quality;
    // The defaults above stand when no quality is given. A given one has already passed
    // quality_ok, and its crf replaces the default set a moment ago.
    if (q < 0) return;
    if (quality_scale(codec).crf) {
        av_opt_set_double(priv, "crf", q, 0);
    } else {
        w->enc->flags |= AV_CODEC_FLAG_QSCALE;
        // global_quality is counted in lambda units of 118 to one quantiser step, so a quality of
        // 4 becomes 472.
        w->enc->global_quality = (int)(FF_QP2LAMBDA * q);
    }
}

// Order matters throughout: the streams, tags and encoder must be complete before the header is
// written, and the encoder must be open before its parameters can be copied to the stream. On
// failure whatever was made stays in *w for writer_abandon.
static bool start(ClipWriter *w, std::string *notes, std::string *err)
{
    const ClipOutput &o = w->o;
    const AVOutputFormat *fmt;
    const AVCodec *codec;
    if (!plan_for(o, &fmt, &codec, &w->pixels, err)) return false;
    // The format is passed in because w->tmp is the descriptor's name under /proc/self/fd, which
    // has no extension to guess from.
    int e = avformat_alloc_output_context2(&w->out, fmt, nullptr, w->tmp.c_str());
    if (e < 0) {
        *err = "cannot write " + o.path + ": " + av_text(e);
        return false;
    }
    /* the same frames make the same file: no random identifiers (a Matroska
     * segment's), no library version in it */
    w->out->flags |= AVFMT_FLAG_BITEXACT;
    // Made before take_source adds any stream, so the video is the output's stream 0.
    w->vst = avformat_new_stream(w->out, nullptr);
    w->enc = avcodec_alloc_context3(codec);
    w->frame = av_frame_alloc(), w->pkt = av_packet_alloc(), w->spkt = av_packet_alloc();
    if (!w->vst || !w->enc || !w->frame || !w->pkt || !w->spkt) {
        *err = "cannot write " + o.path + ": " + av_text(AVERROR(ENOMEM));
        return false;
    }
    // Without a source, one tick is one frame: a rate of 25/1 gives a time base of 1/25, and frame
    // times simply count frames.
    AVRational rate{o.rate_num, o.rate_den}, tb = av_inv_q(rate);
    AVStream *src_video = nullptr;
    if (!o.source.empty()) {
        if (!take_source(w, &rate, &src_video, notes, err)) return false;
        // Working in the source's own time base lets its frame times pass through unrounded, which
        // keeps a variable frame rate. take_source has also replaced `rate` with the source's.
        tb = w->src_tb;
    }
    AVCodecContext *enc = w->enc;
    enc->width = o.sx, enc->height = o.sy, enc->pix_fmt = w->pixels;
    enc->time_base = tb;
    enc->framerate = rate;
    enc->sample_aspect_ratio = AVRational{1, 1};
    enc->thread_count = 0;
    if (src_video) {
        const AVCodecParameters *par = src_video->codecpar;
        enc->color_primaries = par->color_primaries, enc->color_trc = par->color_trc;
        // fill_frame reads these two back to choose the matrix and range, so the pixels are
        // converted to match the tags the file carries.
        enc->colorspace = par->color_space, enc->color_range = par->color_range;
        enc->chroma_sample_location = par->chroma_location;
        // A numerator of 0 means unknown, and the square pixels set above stay.
        if (par->sample_aspect_ratio.num > 0) enc->sample_aspect_ratio = par->sample_aspect_ratio;
    }
    /* RGB pixels are full range whatever the source's YUV was */
    const AVPixFmtDescriptor *pd = av_pix_fmt_desc_get(w->pixels);
    if (pd && (pd->flags & AV_PIX_FMT_FLAG_RGB)) enc->color_range = AVCOL_RANGE_JPEG;
    // Containers such as MP4 keep the codec's setup data in their header rather than in the
    // packets, and the encoder has to know this before it is opened.
    if (w->out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    tune_encoder(w, codec);
    e = avcodec_open2(enc, codec, nullptr);
    // Copied after opening, because opening is what fills in the encoder's setup data.
    if (e >= 0) e = avcodec_parameters_from_context(w->vst->codecpar, enc);
    if (e < 0) {
        *err = "cannot write " + o.path + ": cannot start the encoder " + codec->name + ": " + av_text(e);
        return false;
    }
    // The muxer may replace this while writing the header, which is why drain rescales every
    // packet.
    w->vst->time_base = tb;
    w->vst->avg_frame_rate = rate, w->vst->r_frame_rate = rate;
    w->vst->sample_aspect_ratio = enc->sample_aspect_ratio;
    // One frame in ticks: at 25 frames a second in a time base of 1/12800, 512.
    if (rate.num > 0) w->step = av_rescale_q(1, av_inv_q(rate), tb);
    // A time base coarser than the frame rate rounds to 0, and the clip's end would then fall on
    // its last frame's start.
    if (w->step < 1) w->step = 1;
    if (src_video) {
        // The source's tags are copied, then those that describe the old file are removed; the
        // timecode comes back moved on to the first frame written.
        av_dict_copy(&w->vst->metadata, src_video->metadata, 0);
        for (const char *gone : {"encoder", "DURATION", "duration", "timecode"})
            av_dict_set(&w->vst->metadata, gone, nullptr, 0);
        std::string tc = first_timecode(w, src_video, rate);
        if (!tc.empty()) av_dict_set(&w->vst->metadata, "timecode", tc.c_str(), 0);
        size_t size = 0;
        const uint8_t *matrix = av_stream_get_side_data(src_video, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (matrix && size) {
            // The new stream owns this memory and frees it with the output, so the matrix is
            // copied rather than shared with the source.
            uint8_t *copy = av_stream_new_side_data(w->vst, AV_PKT_DATA_DISPLAYMATRIX, size);
            if (copy) memcpy(copy, matrix, size);
            /* this FFmpeg writes no rotation into Matroska */
            std::string name = w->out->oformat->name;
            if (name == "matroska" || name == "webm")
                *notes += o.path + ": this container holds no rotation: the source's " +
                          std::to_string((int)av_display_rotation_get((const int32_t *)matrix)) +
                          " degrees are left out\n";
        }
        w->vst->disposition = src_video->disposition;
    }
    e = avio_open(&w->out->pb, w->tmp.c_str(), AVIO_FLAG_WRITE);
    if (e >= 0) e = avformat_write_header(w->out, nullptr);
    if (e < 0) {
        *err = "cannot write " + o.path + ": " + av_text(e);
        return false;
    }
    w->header = true;
    w->frame->format = w->pixels, w->frame->width = o.sx, w->frame->height = o.sy;
    // One buffer serves all frames. FFmpeg chooses the alignment, so a row may be longer than its
    // pixels and fill_frame must step by linesize.
    e = av_frame_get_buffer(w->frame, 0);
    if (e < 0) {
        *err = "cannot write " + o.path + ": " + av_text(e);
        return false;
    }
    return true;
}

ClipWriter *writer_create(const ClipOutput &out, const std::string &tmp, std::string *notes, std::string *err)
{
    ClipWriter *w = new ClipWriter;
    // The options are copied, so the caller's `out` need not outlive this call.
    w->o = out, w->tmp = tmp;
    if (start(w, notes, err)) return w;
    writer_abandon(w);
    return nullptr;
}

// Releases a writer at any stage, both after a failed start and at the end of writer_finish. It
// writes no trailer and leaves the temporary file in place, which the command removes.
void writer_abandon(ClipWriter *w)
{
    if (!w) return;
    // Freeing the format context does not close its file, so that comes first; after a good finish
    // pb is already null.
    if (w->out && w->out->pb) avio_closep(&w->out->pb);
    avformat_free_context(w->out);
    avcodec_free_context(&w->enc);
    avformat_close_input(&w->src);
    av_frame_free(&w->frame);
    av_packet_free(&w->pkt);
    av_packet_free(&w->spkt);
    sws_freeContext(w->sws);
    delete w;
}

/* The packets the encoder has ready, into the file. */
static bool drain(ClipWriter *w, std::string *err)
{
    for (;;) {
        int e = avcodec_receive_packet(w->enc, w->pkt);
        // EAGAIN means the encoder wants more frames before it gives another packet; EOF comes
        // once a flush has emptied it. Both are normal ends.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return true;
        if (e < 0) {
            *err = "cannot write " + w->o.path + ": the encoder failed: " + av_text(e);
            return false;
        }
        w->pkt->stream_index = w->vst->index;
        // From 1/25 to a stream in milliseconds, a time of 3 becomes 120.
        av_packet_rescale_ts(w->pkt, w->enc->time_base, w->vst->time_base);
        // The muxer takes over the packet's data and leaves w->pkt blank, ready for the next turn.
        e = av_interleaved_write_frame(w->out, w->pkt);
        if (e < 0) {
            *err = "cannot write " + w->o.path + ": " + av_text(e);
            return false;
        }
    }
}

/* Copies the source's other packets up to video time `until` (the
 * source's time base, from the first frame written; unbounded when
 * `all`). A packet before the first frame is left out, unless the clip
 * starts at the source's start. */
static bool copy_streams(ClipWriter *w, long long until, bool all, std::string *err)
{
    if (!w->src || w->src_done) return true;
    for (;;) {
        if (!w->spkt_held) {
            int e = av_read_frame(w->src, w->spkt);
            if (e < 0) {
                /* a damaged source ends its other streams where it can be read */
                w->src_done = true;
                return true;
            }
            // Discarding is left to the demuxer, so packets of unmapped streams may still arrive
            // and are dropped here.
            if (w->map[w->spkt->stream_index] < 0) {
                av_packet_unref(w->spkt);
                continue;
            }
            w->spkt_held = true;
        }
        AVStream *is = w->src->streams[w->spkt->stream_index];
        long long t = w->spkt->pts != AV_NOPTS_VALUE ? w->spkt->pts : w->spkt->dts;
        // The packet's time in the video's units, counted from the first frame written. With a
        // video base of 1/12800, first_pts 25600 and audio at 120000 in 1/48000, it is 32000 -
        // 25600 = 6400, half a second in. A packet without any time counts as 0.
        long long at = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, is->time_base, w->src_tb) - w->o.first_pts;
        // The packet stays held, and the next call starts with it instead of reading another.
        if (!all && at >= until) return true;
        w->spkt_held = false;
        // When the clip starts at frame 1, packets before it, such as an audio encoder's lead-in,
        // are kept with their negative times.
        if (at < 0 && w->o.first_frame > 1) {
            av_packet_unref(w->spkt);
            continue;
        }
        // The same shift in the stream's own units: 25600 at 1/12800 is 96000 at 1/48000, so the
        // audio packet at 120000 moves to 24000.
        long long shift = av_rescale_q(w->o.first_pts, w->src_tb, is->time_base);
        if (w->spkt->pts != AV_NOPTS_VALUE) w->spkt->pts -= shift;
        if (w->spkt->dts != AV_NOPTS_VALUE) w->spkt->dts -= shift;
        AVStream *os = w->out->streams[w->map[w->spkt->stream_index]];
        // Overwrites the source's index, so `is` and `os` must both be looked up before this.
        w->spkt->stream_index = os->index;
        av_packet_rescale_ts(w->spkt, is->time_base, os->time_base);
        // The byte position refers to the source file and means nothing in the new one.
        w->spkt->pos = -1;
        int e = av_interleaved_write_frame(w->out, w->spkt);
        if (e < 0) {
            *err = "cannot write " + w->o.path + ": " + av_text(e);
            return false;
        }
    }
}

/* RGBA (bytes or 16-bit) into the encoder's frame: the packed formats by
 * hand, bit for bit; the others through swscale with the source's matrix
 * and range. */
static bool fill_frame(ClipWriter *w, const void *rgba, std::string *err)
{
    int sx = w->o.sx, sy = w->o.sy;
    size_t npix = (size_t)sx * sy;
    const uint8_t *bytes = (const uint8_t *)rgba;
    const uint16_t *words = nullptr;
    if (w->o.floats) {
        w->deep.resize(4 * npix);
        const float *f = (const float *)rgba;
        for (size_t i = 0; i < 4 * npix; i++) {
            float v = f[i] < 0 ? 0 : f[i] > 1 ? 1 : f[i];
            // Adding 0.5 rounds to the nearest: 0.5 gives 32768 and 1 gives 65535. The clamp
            // before it keeps the value within 16 bits.
            w->deep[i] = (uint16_t)(v * 65535.0f + 0.5f);
        }
        words = w->deep.data();
    }
    // The encoder may still hold the previous frame's buffer; this then gives the frame a new one,
    // as writing into the old would alter a picture not yet encoded.
    int e = av_frame_make_writable(w->frame);
    if (e < 0) {
        *err = "cannot write " + w->o.path + ": " + av_text(e);
        return false;
    }
    AVFrame *f = w->frame;
    if (w->pixels == AV_PIX_FMT_BGRA || w->pixels == AV_PIX_FMT_BGR0) {
        for (int y = 0; y < sy; y++) {
            uint8_t *d = f->data[0] + (size_t)y * f->linesize[0];
            for (int x = 0; x < sx; x++) {
                size_t i = (size_t)y * sx + x;
                uint8_t r, g, b, a;
                // The high byte of each word is taken without rounding: 32768 becomes 128 and
                // 65535 becomes 255.
                if (words) r = words[4 * i] >> 8, g = words[4 * i + 1] >> 8, b = words[4 * i + 2] >> 8, a = words[4 * i + 3] >> 8;
                else r = bytes[4 * i], g = bytes[4 * i + 1], b = bytes[4 * i + 2], a = bytes[4 * i + 3];
                d[4 * x] = b, d[4 * x + 1] = g, d[4 * x + 2] = r, d[4 * x + 3] = w->pixels == AV_PIX_FMT_BGRA ? a : 255;
            }
        }
        return true;
    }
    if (w->pixels == AV_PIX_FMT_RGBA64LE && words) {
        // Copied row by row, 8 bytes a pixel, because the frame's rows may be padded.
        for (int y = 0; y < sy; y++) memcpy(f->data[0] + (size_t)y * f->linesize[0], words + (size_t)4 * y * sx, (size_t)8 * sx);
        return true;
    }
    AVPixelFormat from = words ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    // The context is made anew only when its parameters change, but the colour details below are
    // set for each frame.
    w->sws = sws_getCachedContext(w->sws, sx, sy, from, sx, sy, w->pixels, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!w->sws) {
        *err = "cannot write " + w->o.path + ": cannot convert RGBA to " + av_get_pix_fmt_name(w->pixels);
        return false;
    }
    int *inv, *table, in_full, out_full, brightness, contrast, saturation;
    sws_getColorspaceDetails(w->sws, &inv, &in_full, &table, &out_full, &brightness, &contrast, &saturation);
    const int *coefficients = matrix_coefficients(w->enc->colorspace);
    // With no range in the tags, swscale's default for the output format stays.
    if (w->enc->color_range != AVCOL_RANGE_UNSPECIFIED) out_full = w->enc->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(w->sws, coefficients, in_full, coefficients, out_full, brightness, contrast, saturation);
    const uint8_t *src[4] = {words ? (const uint8_t *)words : bytes, nullptr, nullptr, nullptr};
    int stride[4] = {sx * (words ? 8 : 4), 0, 0, 0};
    sws_scale(w->sws, src, stride, 0, sy, f->data, f->linesize);
    return true;
}

// Frames must come in display order. With a source, pts is in its time base and is shifted so that
// the first frame written lands on 0; without one it counts frames.
bool writer_write(ClipWriter *w, const void *rgba, long long pts, std::string *err)
{
    long long at = w->o.source.empty() ? pts : pts - w->o.first_pts;
    /* times that do not go forward (a source without them) follow the last */
    if (w->last != AV_NOPTS_VALUE && at <= w->last) at = w->last + 1;
    // The corrected time is what the next frame is compared with: after 1024, a second 1024
    // becomes 1025, and a third 1026.
    w->last = at;
    // The other streams are brought up to this frame's time first, so audio and video reach the
    // muxer side by side rather than piling up in its queue.
    if (!copy_streams(w, at, false, err)) return false;
    if (!fill_frame(w, rgba, err)) return false;
    w->frame->pts = at;
    /* some encoders (ProRes) store each frame's own tags */
    w->frame->color_primaries = w->enc->color_primaries, w->frame->color_trc = w->enc->color_trc;
    w->frame->colorspace = w->enc->colorspace, w->frame->color_range = w->enc->color_range;
    int e = avcodec_send_frame(w->enc, w->frame);
    if (e < 0) {
        *err = "cannot write " + w->o.path + ": the encoder failed: " + av_text(e);
        return false;
    }
    return drain(w, err);
}

bool writer_finish(ClipWriter *w, std::string *err)
{
    // A null frame starts the flush: the encoder gives up the packets it held back, and drain runs
    // until EOF.
    bool ok = avcodec_send_frame(w->enc, nullptr) >= 0 && drain(w, err);
    if (ok) {
        // The end is one frame after the last frame's time, so sound under the last picture is
        // kept: 12288 + 512 = 12800, one full second at 1/12800. With to_end set, everything left
        // in the source is copied whatever this is.
        long long end = w->last == AV_NOPTS_VALUE ? 0 : w->last + w->step;
        ok = copy_streams(w, end, w->o.to_end, err);
    }
    if (ok) {
        int e = av_write_trailer(w->out);
        // Closing writes out what is still buffered, so its result counts too: a full disk may
        // show up only here.
        if (e >= 0) e = avio_closep(&w->out->pb);
        if (e < 0) {
            *err = "cannot write " + w->o.path + ": " + av_text(e);
            ok = false;
        }
    } else if (err->empty()) {
        *err = "cannot write " + w->o.path + ": the encoder could not be flushed";
    }
    // Frees the writer on success and on failure alike, so the caller must not use or abandon it
    // afterwards.
    writer_abandon(w);
    return ok;
}
