/* Reading clips: the video stream decoded in display order (B-frames
 * and variable frame rates as FFmpeg's decoders give them) and each
 * frame converted to RGBA bytes, or to 16-bit RGBA and then floats for
 * clips deeper than 8 bits and the float path. */
#include <math.h>
#include <stdint.h>

#include <vector>

#include "clip_av.h"

struct ClipReader {
    std::string path;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    int vs = -1;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    bool floats = false;
    int sx = 0, sy = 0;
    bool draining = false;
    long given = 0;    /* frames given or skipped so far */
    std::string damage; /* what was wrong with the first packet that could not be read or decoded */
    long long last_pts = AV_NOPTS_VALUE, step = 1;
    std::vector<uint16_t> deep; /* a 16-bit frame on its way to floats */
};

/* Opens the container, finds its video stream and reads its header. */
static bool open_container(const std::string &path, AVFormatContext **fmt, int *vs, std::string *err)
{
    int e = avformat_open_input(fmt, path.c_str(), nullptr, nullptr);
    if (e >= 0) e = avformat_find_stream_info(*fmt, nullptr);
    if (e < 0) {
        *err = "cannot read " + path + ": " + av_text(e);
        return false;
    }
    *vs = av_find_best_stream(*fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (*vs < 0) {
        *err = "cannot read " + path + ": it holds no video stream";
        return false;
    }
    AVCodecParameters *par = (*fmt)->streams[*vs]->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->width > 65536 || par->height > 65536) {
        *err = "cannot read " + path + ": unusable size " + std::to_string(par->width) + "x" + std::to_string(par->height);
        return false;
    }
    return true;
}

/* The frames a stream holds: its index's count, else its length at its rate. */
static long stream_frames(const AVFormatContext *fmt, const AVStream *st)
{
    if (st->nb_frames > 0) return (long)st->nb_frames;
    double seconds = st->duration != AV_NOPTS_VALUE ? st->duration * av_q2d(st->time_base)
                     : fmt->duration != AV_NOPTS_VALUE ? fmt->duration / (double)AV_TIME_BASE
                                                       : 0;
    double rate = av_q2d(st->avg_frame_rate);
    return seconds > 0 && rate > 0 ? (long)llround(seconds * rate) : 0;
}

static std::string name_or(const char *name, const char *otherwise) { return name ? name : otherwise; }

bool reader_probe(const std::string &path, ClipInfo *info, std::string *err)
{
    AVFormatContext *fmt = nullptr;
    int vs;
    bool ok = open_container(path, &fmt, &vs, err);
    if (ok) {
        const AVStream *st = fmt->streams[vs];
        const AVCodecParameters *par = st->codecpar;
        *info = ClipInfo();
        info->sx = par->width, info->sy = par->height;
        info->frames = stream_frames(fmt, st);
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        info->rate_num = rate.num, info->rate_den = rate.den ? rate.den : 1;
        info->time_num = st->time_base.num, info->time_den = st->time_base.den;
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((AVPixelFormat)par->format);
        info->bits = d ? d->comp[0].depth : 8;
        info->alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
        info->pixels = d ? d->name : "unknown";
        info->seconds = fmt->duration != AV_NOPTS_VALUE ? fmt->duration / (double)AV_TIME_BASE : 0;
        const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (matrix) info->rotation = av_display_rotation_get((const int32_t *)matrix);
        info->codec = avcodec_get_name(par->codec_id);
        info->colour = name_or(av_color_primaries_name(par->color_primaries), "unknown") + "/" +
                       name_or(av_color_transfer_name(par->color_trc), "unknown") + "/" +
                       name_or(av_color_space_name(par->color_space), "unknown") + "/" +
                       name_or(av_color_range_name(par->color_range), "unknown");
        AVDictionaryEntry *tc = av_dict_get(st->metadata, "timecode", nullptr, 0);
        if (!tc) tc = av_dict_get(fmt->metadata, "timecode", nullptr, 0);
        if (tc) info->timecode = tc->value;
        for (unsigned i = 0; i < fmt->nb_streams; i++) {
            AVMediaType t = fmt->streams[i]->codecpar->codec_type;
            info->audio += t == AVMEDIA_TYPE_AUDIO;
            info->subtitles += t == AVMEDIA_TYPE_SUBTITLE;
        }
    }
    avformat_close_input(&fmt);
    return ok;
}

ClipReader *reader_open(const std::string &path, bool floats, std::string *err)
{
    ClipReader *r = new ClipReader;
    r->path = path, r->floats = floats;
    if (!open_container(path, &r->fmt, &r->vs, err)) {
        reader_close(r);
        return nullptr;
    }
    AVStream *st = r->fmt->streams[r->vs];
    /* only the video is read here: the writer copies the other streams
     * from a reading of its own */
    for (unsigned i = 0; i < r->fmt->nb_streams; i++)
        if ((int)i != r->vs) r->fmt->streams[i]->discard = AVDISCARD_ALL;
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *err = "cannot read " + path + ": no decoder for its video codec " + avcodec_get_name(st->codecpar->codec_id);
        reader_close(r);
        return nullptr;
    }
    r->dec = avcodec_alloc_context3(codec);
    r->pkt = av_packet_alloc(), r->frame = av_frame_alloc();
    int e = r->dec && r->pkt && r->frame ? avcodec_parameters_to_context(r->dec, st->codecpar) : AVERROR(ENOMEM);
    if (e >= 0) {
        r->dec->pkt_timebase = st->time_base;
        /* decoding on threads of its own beside the keying; the frames
         * come out the same for any number */
        r->dec->thread_count = 0;
        e = avcodec_open2(r->dec, codec, nullptr);
    }
    if (e < 0) {
        *err = "cannot read " + path + ": cannot decode its video (" + avcodec_get_name(st->codecpar->codec_id) +
               "): " + av_text(e);
        reader_close(r);
        return nullptr;
    }
    r->sx = st->codecpar->width, r->sy = st->codecpar->height;
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0) r->step = av_rescale_q(1, av_inv_q(rate), st->time_base);
    if (r->step < 1) r->step = 1;
    return r;
}

void reader_close(ClipReader *r)
{
    if (!r) return;
    sws_freeContext(r->sws);
    av_frame_free(&r->frame);
    av_packet_free(&r->pkt);
    avcodec_free_context(&r->dec);
    avformat_close_input(&r->fmt);
    delete r;
}

/* Stops feeding the decoder at the first packet that cannot be read or
 * decoded: the frames it holds from the packets before are still given,
 * and the first frame it cannot give is the clip's first bad one. */
static void damaged(ClipReader *r, const std::string &why)
{
    if (r->damage.empty()) r->damage = why;
    avcodec_send_packet(r->dec, nullptr);
}

/* The next decoded frame in r->frame: 1, 0 at the end, -1 with *err. */
static int decode_next(ClipReader *r, std::string *err)
{
    for (;;) {
        std::string frame_text = "frame " + std::to_string(r->given + 1) + " of " + r->path;
        int e = avcodec_receive_frame(r->dec, r->frame);
        if (e == 0) {
            if (r->frame->flags & AV_FRAME_FLAG_CORRUPT || r->frame->decode_error_flags) {
                *err = "cannot decode " + frame_text + ": the frame is damaged";
                return -1;
            }
            if (r->frame->width != r->sx || r->frame->height != r->sy) {
                *err = "cannot decode " + frame_text + ": it is " + std::to_string(r->frame->width) + "x" +
                       std::to_string(r->frame->height) + ", the clip's first frames " + std::to_string(r->sx) +
                       "x" + std::to_string(r->sy);
                return -1;
            }
            return 1;
        }
        if (e == AVERROR_EOF) {
            if (!r->damage.empty()) {
                *err = "cannot read " + frame_text + ": " + r->damage;
                return -1;
            }
            /* (a container's count of its frames is not checked here: an
             * edit list may show fewer than it holds) */
            return 0;
        }
        if (e != AVERROR(EAGAIN)) {
            /* the decoder's own failure: what it still holds is lost with it */
            *err = "cannot decode " + frame_text + ": " + (r->damage.empty() ? av_text(e) : r->damage);
            return -1;
        }
        e = av_read_frame(r->fmt, r->pkt);
        if (e == AVERROR_EOF) {
            avcodec_send_packet(r->dec, nullptr);
            continue;
        }
        if (e < 0) {
            damaged(r, av_text(e));
            continue;
        }
        if (r->pkt->stream_index != r->vs) {
            av_packet_unref(r->pkt);
            continue;
        }
        bool corrupt = r->pkt->flags & AV_PKT_FLAG_CORRUPT;
        e = corrupt ? AVERROR_INVALIDDATA : avcodec_send_packet(r->dec, r->pkt);
        av_packet_unref(r->pkt);
        if (e < 0 && e != AVERROR(EAGAIN))
            damaged(r, corrupt ? std::string("the file is cut or damaged there") : av_text(e));
    }
}

/* The frame's time: its own, else one frame after the one before. */
static long long frame_time(ClipReader *r)
{
    long long t = r->frame->best_effort_timestamp;
    if (t == AV_NOPTS_VALUE) t = r->last_pts == AV_NOPTS_VALUE ? 0 : r->last_pts + r->step;
    r->last_pts = t;
    return t;
}

/* Converts the decoded frame into RGBA, with the colour matrix and range
 * of its tags. */
static bool convert(ClipReader *r, void *rgba, std::string *err)
{
    AVFrame *f = r->frame;
    AVPixelFormat to = r->floats ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    r->sws = sws_getCachedContext(r->sws, r->sx, r->sy, (AVPixelFormat)f->format, r->sx, r->sy, to, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
    if (!r->sws) {
        *err = "cannot convert frame " + std::to_string(r->given) + " of " + r->path + " from " +
               name_or(av_get_pix_fmt_name((AVPixelFormat)f->format), "its pixel format") + " to RGBA";
        return false;
    }
    int *inv, *table, in_full, out_full, brightness, contrast, saturation;
    sws_getColorspaceDetails(r->sws, &inv, &in_full, &table, &out_full, &brightness, &contrast, &saturation);
    const int *coefficients = matrix_coefficients(f->colorspace);
    if (f->color_range != AVCOL_RANGE_UNSPECIFIED) in_full = f->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(r->sws, coefficients, in_full, coefficients, out_full, brightness, contrast, saturation);
    size_t npix = (size_t)r->sx * r->sy;
    uint8_t *dst[4] = {r->floats ? nullptr : (uint8_t *)rgba, nullptr, nullptr, nullptr};
    int stride[4] = {r->sx * (r->floats ? 8 : 4), 0, 0, 0};
    if (r->floats) {
        r->deep.resize(4 * npix);
        dst[0] = (uint8_t *)r->deep.data();
    }
    sws_scale(r->sws, f->data, f->linesize, 0, r->sy, dst, stride);
    if (r->floats) {
        float *out = (float *)rgba;
        for (size_t i = 0; i < 4 * npix; i++) out[i] = r->deep[i] / 65535.0f;
    }
    return true;
}

int reader_read(ClipReader *r, void *rgba, long long *pts, std::string *err)
{
    int got = decode_next(r, err);
    if (got <= 0) return got;
    r->given++;
    *pts = frame_time(r);
    bool ok = convert(r, rgba, err);
    av_frame_unref(r->frame);
    return ok ? 1 : -1;
}

bool reader_skip(ClipReader *r, long n, std::string *err)
{
    for (long i = 0; i < n; i++) {
        int got = decode_next(r, err);
        if (got < 0) return false;
        if (got == 0) return true;
        r->given++;
        frame_time(r);
        av_frame_unref(r->frame);
    }
    return true;
}
