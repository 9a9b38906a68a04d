#!/usr/bin/env python3
"""The tuning panel in a real browser: Debian's chromium, headless, driven
by selenium through chromedriver, against a real `chromasieve tune` on a
free loopback port.

The page loads; moving a slider changes the picture, and the picture shown
is, pixel for pixel, what `chromasieve key` writes with the settings the
panel exports; the displays switch; a rectangle dragged on the backing
gives a box that keys it, and what it removes shows over a checkerboard
(the switch lays it over black) with the alpha in the pixel read-out; the
downloaded preset keys the shot with `chromasieve key --params` to the same
bits, and so does the downloaded command line; the frame scrubber shows
another frame; the refine switch makes the picture `chromasieve key --refine`'s,
and the preset and command line carry it; requests without the token or with
another Host are refused; arrow keys step the controls on their grids, and
the read-out says when a pixel's V is past the bounds' 0..1.

  test_panel_browser.py --command PATH/chromasieve [--screenshots DIR]

With --screenshots it also saves pictures of the panel for the README.
"""
import argparse
import base64
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common import utils

W, H = 960, 540
results = {"passed": 0, "failed": 0}


def check(ok, what):
    if ok:
        results["passed"] += 1
        print("ok:", what)
    else:
        results["failed"] += 1
        print("FAILED:", what)
    return ok


def read_png(path, pix_fmt="rgb24"):
    """Width, height and RGB bytes of a PNG file (RGBA with pix_fmt "rgba"):
    the size from its header, the pixels through ffmpeg (8-bit RGB or RGBA
    to rgb24 or rgba is a copy)."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    w, h = struct.unpack(">II", head[16:24])
    rgb = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    return w, h, rgb


def write_png(path, w, h, rgb):
    """An 8-bit RGB PNG file of the bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgb[3 * w * y:3 * w * (y + 1)] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def rgb_of(shown):
    """The RGB bytes of an RGBA picture the page returned."""
    rgba = base64.b64decode(shown["rgba"])
    return bytes(b for i, b in enumerate(rgba) if i % 4 != 3)


class Tune:
    """`chromasieve tune ...`, in its own folder, stopped with Ctrl-C."""

    def __init__(self, command, folder, args):
        self.p = subprocess.Popen([command, "tune"] + args, cwd=folder, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if "http://" not in line:
            self.p.kill()
            raise RuntimeError("chromasieve tune did not start: " + line + self.p.stderr.read())
        self.url = line[line.index("http://"):].split()[0]
        self.host = self.url.split("/")[2]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


class LoopbackService(Service):
    """chromedriver reached at 127.0.0.1: selenium asks for 'localhost' by
    name, which a system without an /etc/hosts entry for it (a bare chroot)
    cannot resolve."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return utils.is_connectable(self.port, "127.0.0.1")


def localhost_resolves():
    try:
        socket.getaddrinfo("localhost", None)
        return True
    except socket.gaierror:
        return False


def browser(downloads):
    o = webdriver.ChromeOptions()
    o.add_argument("--headless=new")
    o.add_argument("--disable-gpu")
    o.add_argument("--window-size=1400,860")
    o.add_argument("--force-device-scale-factor=1")
    if os.geteuid() == 0:
        # chromium refuses to run as root inside its own sandbox
        o.add_argument("--no-sandbox")
    o.add_experimental_option("prefs", {"download.default_directory": downloads,
                                        "download.prompt_for_download": False})
    return webdriver.Chrome(service=LoopbackService("/usr/bin/chromedriver"), options=o)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--screenshots")
    args = ap.parse_args()
    if not localhost_resolves():
        # chromedriver and the browser find each other by that name
        print("skipped: this system cannot resolve 'localhost' (no /etc/hosts entry), which chromedriver needs")
        return 77
    cs = os.path.abspath(args.command)
    work = tempfile.mkdtemp(prefix="chromasieve-panel-")
    downloads = os.path.join(work, "downloads")
    os.mkdir(downloads)
    tune = driver = None
    try:
        subprocess.run([cs, "sample", "-o", "shot.%04d.png", "--size", "%dx%d" % (W, H), "--frames", "1-3",
                        "--light", "shadow"], cwd=work, check=True)
        tune = Tune(cs, work, ["shot.%04d.png", "--frames", "1-3"])
        driver = browser(downloads)
        d = driver

        def renders():
            return d.execute_script("return window.panel ? panel.renders : 0")

        def idle(after=None, timeout=90):
            """Waits until the page has rendered since `after` (a count of
            renders taken before the action) and has nothing on its way."""
            end = time.time() + timeout
            while time.time() < end:
                if d.execute_script("return !!(window.panel && panel.idle() && panel.renders > arguments[0])",
                                    -1 if after is None else after):
                    return True
                time.sleep(0.05)
            return False

        def key(preset_text, frame, extra=()):
            """What `chromasieve key --params` writes for the preset."""
            with open(os.path.join(work, "p.txt"), "w") as f:
                f.write(preset_text)
            subprocess.run([cs, "key", "shot.%04d.png" % frame, "--params", "p.txt", "-o", "ref.png", "--opaque",
                            "-q"] + list(extra), cwd=work, check=True)
            return read_png(os.path.join(work, "ref.png"))

        def preset():
            return urllib.request.urlopen(tune.url + "api/preset").read().decode()

        def wait_for(what, timeout=30):
            end = time.time() + timeout
            while time.time() < end and not what():
                time.sleep(0.05)
            return what()

        def shot(name):
            if args.screenshots:
                os.makedirs(args.screenshots, exist_ok=True)
                d.save_screenshot(os.path.join(args.screenshots, name))

        d.get(tune.url)
        check(idle(), "the page loads and renders the frame")
        check(d.find_element(By.ID, "error").text == "", "no error shown")
        rows = d.find_elements(By.CSS_SELECTOR, ".ctl")
        check(len(rows) == 18, "a control for each of the table's 18 rows (%d)" % len(rows))
        tips = [r.find_element(By.CSS_SELECTOR, ".tip").text for r in rows]
        check("lower luminance clip" in tips and "blue factor clipping value" in tips, "the table's tips as help text")
        shot("panel-composite.png")
        # at this window's width the header is one row: the timing figure neither drops below nor wraps
        rows_of = d.execute_script(
            "var t = document.getElementById('timing').getBoundingClientRect();"
            "var h = document.querySelector('header h1').getBoundingClientRect();"
            "return [t.top, t.height, h.top, parseFloat(getComputedStyle(document.body).lineHeight) || 18];")
        check(d.find_element(By.ID, "timing").text != "" and rows_of[1] < 1.5 * rows_of[3] and
              abs(rows_of[0] - rows_of[2]) < rows_of[3], "the header's timing figure on the header's one row (%s)" % rows_of)

        # 1:1: the page then holds the frame at full size
        n = renders()
        d.find_element(By.ID, "zoom-1").click()
        check(idle(n), "1:1 renders")
        before = rgb_of(d.execute_script("return panel.keyedPixels()"))

        # move the uclip slider by clicking along its track
        uclip = d.find_element(By.CSS_SELECTOR, '.ctl[data-field="uclip"] input[type=range]')
        n = renders()
        ActionChains(d).move_to_element_with_offset(uclip, int(-0.12 * uclip.size["width"]), 0).click().perform()
        check(idle(n), "the slider's change renders")
        text = preset()
        check("uclip=0.5 " not in text and "uclip=0.5\n" not in text, "the slider moved uclip")
        shown = d.execute_script("return panel.keyedPixels()")
        after = rgb_of(shown)
        check(after != before, "the picture changed")
        w, h, ref = key(text, 1)
        check((shown["width"], shown["height"]) == (w, h) == (W, H), "the page holds the whole frame")
        check(after == ref, "the picture is chromasieve key's, pixel for pixel")
        view = d.execute_script("return panel.viewPixels()")
        check(view is not None and (view["width"], view["height"]) == (W, H) and rgb_of(view) == ref,
              "and so is what the canvas shows at 1:1")

        # the displays
        n = renders()
        d.find_element(By.ID, "display-matte").click()
        check(idle(n), "the matte display renders")
        matte = rgb_of(d.execute_script("return panel.keyedPixels()"))
        check(matte != after and set(matte) <= {0, 255}, "the matte display shows the key, black and white")
        w, h, ref = key(preset(), 1)
        check(matte == ref, "the matte is chromasieve key's")
        shot("panel-matte.png")
        n = renders()
        d.find_element(By.ID, "display-selection").click()
        check(idle(n), "the selection display renders")
        check("showchannel=selection" in preset() or "showchannel=1" in preset(), "the selection display is set")
        n = renders()
        d.find_element(By.ID, "display-composite").click()
        check(idle(n), "back to the composite")

        # pick: drag a rectangle on the backing (top left) in the fitted view
        n = renders()
        d.find_element(By.ID, "zoom-fit").click()
        check(idle(n), "fit renders")
        canvas = d.find_element(By.ID, "picture")
        rect = d.execute_script("return arguments[0].getBoundingClientRect().toJSON()", canvas)
        a = d.execute_script("return panel.onPage(10, 10)")
        b = d.execute_script("return panel.onPage(200, 120)")
        cx, cy = rect["left"] + rect["width"] / 2, rect["top"] + rect["height"] / 2
        n = renders()
        ActionChains(d).move_to_element_with_offset(canvas, int(a[0] - cx), int(a[1] - cy)).click_and_hold() \
            .move_by_offset(int(b[0] - a[0]), int(b[1] - a[1])).release().perform()
        end = time.time() + 30
        while time.time() < end and not d.find_element(By.ID, "suggestion").text:
            time.sleep(0.1)
        report = d.find_element(By.ID, "suggestion").text
        check(report.startswith("backing #"), "picking reports the backing: " + report)
        check(idle(n), "the picked box renders")
        shot("panel-picked.png")
        n = renders()
        d.find_element(By.ID, "zoom-1").click()
        check(idle(n), "1:1 renders")
        keyed = rgb_of(d.execute_script("return panel.keyedPixels()"))
        region = [keyed[3 * (y * W + x) + c] for y in range(12, 118) for x in range(12, 198) for c in range(3)]
        check(max(region) == 0, "the picked box keys the rectangle away (black background)")

        # what the key removed shows over the checkerboard, under the key's alpha (the rectangle's outline cleared)
        d.find_element(By.ID, "clear-regions").click()
        with open(os.path.join(work, "p.txt"), "w") as f:
            f.write(preset())
        subprocess.run([cs, "key", "shot.0001.png", "--params", "p.txt", "-o", "rgba.png", "-q"], cwd=work, check=True)
        alpha = read_png(os.path.join(work, "rgba.png"), "rgba")[2][3::4]
        view = rgb_of(d.execute_script("return panel.viewPixels()"))
        pix = [tuple(view[3 * i:3 * i + 3]) for i in range(W * H)]
        kept_same = all(pix[i] == tuple(keyed[3 * i:3 * i + 3]) for i in range(W * H) if alpha[i] == 255)
        squares = {pix[i] for i in range(W * H) if alpha[i] == 0}
        check(kept_same and squares == {(153, 153, 153), (102, 102, 102)} and set(alpha) == {0, 255},
              "at 1:1 the canvas shows the kept pixels as keyed and the removed ones as the checkerboard's "
              "two greys (%s)" % sorted(squares)[:4])

        def read_out(x, y):
            """The pixel the pointer is on when moved to frame pixel x, y
            (the page's whole CSS pixels may put it on a neighbour), and
            the read-out for it."""
            at = d.execute_script("return panel.onPage(arguments[0] + 0.5, arguments[1] + 0.5)", x, y)
            move = ActionBuilder(d)
            move.pointer_action.move_to_location(int(at[0]), int(at[1]))
            move.perform()

            def named():
                text = d.find_element(By.ID, "pixel").get_attribute("textContent")
                head = text.split(" ")[0].split(",")
                if len(head) == 2 and all(h.isdigit() for h in head):
                    px, py = int(head[0]), int(head[1])
                    if abs(px - x) <= 1 and abs(py - y) <= 1:
                        return px, py, text
                return None
            wait_for(named, 10)
            return named() or (x, y, "")

        centre = min((i for i in range(W * H) if alpha[i] == 255),
                     key=lambda i: (i % W - W // 2) ** 2 + (i // W - H // 2) ** 2)
        said = [read_out(20, 20), read_out(centre % W, centre // W)]
        check(all(t.endswith("  alpha %d" % alpha[py * W + px]) for px, py, t in said) and
              {alpha[py * W + px] for px, py, t in said} == {0, 255},
              "the read-out says the alpha under the cursor: %s" % " / ".join(t for px, py, t in said))
        n = renders()
        d.find_element(By.ID, "checker").click()
        check(idle(n), "the checkerboard's switch renders")
        check(rgb_of(d.execute_script("return panel.viewPixels()")) == keyed,
              "switched off, the canvas shows the plug-in's picture, over black")
        n = renders()
        d.find_element(By.ID, "checker").click()
        check(idle(n), "and on again")

        # the preset as the browser downloads it
        for f in glob.glob(os.path.join(downloads, "*")):
            os.remove(f)
        d.find_element(By.ID, "preset-link").click()
        end = time.time() + 20
        got = []
        while time.time() < end and not got:
            got = [f for f in glob.glob(os.path.join(downloads, "*")) if not f.endswith(".crdownload")]
            time.sleep(0.1)
        check(len(got) == 1, "the preset downloads")
        if got:
            subprocess.run([cs, "key", "shot.0001.png", "--params", got[0], "-o", "dl.png", "--opaque", "-q"],
                           cwd=work, check=True)
            check(read_png(os.path.join(work, "dl.png"))[2] == keyed,
                  "chromasieve key --params with it gives the same bits")
        command = d.find_element(By.ID, "command").get_attribute("value")
        check(command.startswith("chromasieve key shot.%04d.png --frames 1-3 -o keyed.%04d.png --set "),
              "the command line is shown: " + command.strip())

        # the command line as the browser downloads it: a file it saves, which keys as the preset does
        preset_file = got[0] if got else None
        for f in glob.glob(os.path.join(downloads, "*")):
            if f != preset_file:
                os.remove(f)
        d.find_element(By.ID, "command-link").click()
        end = time.time() + 20
        saved = []
        while time.time() < end and not saved:
            saved = [f for f in glob.glob(os.path.join(downloads, "*")) if f != preset_file]
            saved = [f for f in saved if not f.endswith(".crdownload")]
            time.sleep(0.1)
        check([os.path.basename(f) for f in saved] == ["chromasieve-key.txt"],
              "the command downloads, as chromasieve-key.txt (%s)" % os.listdir(downloads))
        if saved and preset_file:
            with open(saved[0]) as f:
                check(f.read() == command, "the file holds the command line shown")
            path = os.path.dirname(cs) + os.pathsep + os.environ.get("PATH", "")
            subprocess.run(["sh", saved[0]], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, PATH=path))
            subprocess.run([cs, "key", "shot.0001.png", "--params", preset_file, "-o", "dl-rgba.png", "-q"],
                           cwd=work, check=True)
            check(read_png(os.path.join(work, "keyed.0001.png"), "rgba") ==
                  read_png(os.path.join(work, "dl-rgba.png"), "rgba"),
                  "sh chromasieve-key.txt keys the shot as key --params with the preset does")

        # the refine switch: the preview becomes chromasieve key --refine's
        def without_refine(text):
            return "".join(l for l in text.splitlines(True) if not l.startswith("refine="))

        def command_line():
            return d.find_element(By.ID, "command").get_attribute("value")

        n = renders()
        d.find_element(By.ID, "refine").click()
        check(idle(n), "the refine switch renders")
        shot("panel-refine.png")
        text = preset()
        check("\nrefine=radius=2,eps=0.001,reach=8 " in text, "the preset carries the refinement")
        refined = rgb_of(d.execute_script("return panel.keyedPixels()"))
        check(refined != keyed, "the refined picture differs from the hard key")
        check(refined == key(without_refine(text), 1, ["--refine"])[2],
              "the refined picture is chromasieve key --refine's, pixel for pixel")
        check(refined == key(text, 1)[2], "and the preset's refine line gives the same bits")
        check(wait_for(lambda: " --refine=radius=2,eps=0.001,reach=8" in command_line()),
              "the command line carries --refine: " + command_line().strip())
        radius = d.find_element(By.ID, "refine-radius")
        n = renders()
        # typed over, as a user would: one change when the field is left
        radius.send_keys(Keys.CONTROL, "a")
        radius.send_keys("4", Keys.TAB)
        check(idle(n), "a new radius renders")
        text = preset()
        check("\nrefine=radius=4,eps=0.001,reach=8 " in text, "the radius field sets the refinement's radius")
        wider = rgb_of(d.execute_script("return panel.keyedPixels()"))
        check(wider != refined and wider == key(without_refine(text), 1, ["--refine=radius=4"])[2],
              "radius 4 is chromasieve key --refine=radius=4's")
        n = renders()
        d.find_element(By.ID, "refine").click()
        check(idle(n), "switching it off renders")
        check(rgb_of(d.execute_script("return panel.keyedPixels()")) == keyed, "off, the hard key again")
        check("refine=" not in preset() and wait_for(lambda: "--refine" not in command_line()),
              "off, neither the preset nor the command line refines")
        check(radius.get_attribute("disabled") is not None, "the settings rest while the switch is off")

        # scrub to frame 3
        slider = d.find_element(By.ID, "frame")
        slider.send_keys(Keys.ARROW_RIGHT)
        slider.send_keys(Keys.ARROW_RIGHT)
        end = time.time() + 30
        while time.time() < end and d.execute_script("return panel.frame") != 3:
            time.sleep(0.05)
        n = renders()
        # the render for frame 3 may have started before the count was read:
        # ask for one more, which comes after it
        d.execute_script("render()")
        check(idle(n), "frame 3 renders")
        check(d.execute_script("return panel.frame") == 3, "the scrubber is at frame 3")
        third = rgb_of(d.execute_script("return panel.keyedPixels()"))
        check(third != keyed and third == key(preset(), 3)[2], "frame 3 is shown, as chromasieve key keys it")

        # auto: the box and the soft matte found from the frame, the flags in the read-out
        n = renders()
        d.find_element(By.ID, "auto").click()
        check(wait_for(lambda: d.find_element(By.ID, "suggestion").text.startswith("auto: ")),
              "auto reports the flags it applied: " + d.find_element(By.ID, "suggestion").text)
        check(idle(n), "auto renders")
        line = d.find_element(By.ID, "suggestion").text[len("auto: "):]
        check(line.startswith("--set ymin=") and " --refine=soft" in line, "the flags are auto's: " + line)
        check("\nrefine=" + line.split("--refine=")[1].split()[0] + " " in preset(), "the preset carries its soft matte")
        check(rgb_of(d.execute_script("return panel.keyedPixels()")) == key(preset(), 3)[2],
              "the auto key is shown as chromasieve key keys it")
        check(wait_for(lambda: line.split()[-1] in command_line()), "the command line carries it: " + command_line().strip())

        # the A/B split
        n = renders()
        d.find_element(By.ID, "zoom-fit").click()
        d.find_element(By.ID, "split").click()
        check(idle(n + 1), "the split renders")
        shot("panel-split.png")

        # requests without the token, or naming the server otherwise
        status = d.execute_script(
            "return fetch('/api/state').then((r) => r.status)")
        check(status == 403, "the page's own origin without the token gets 403 (%s)" % status)
        req = urllib.request.Request(tune.url + "api/state", headers={"Host": "localhost:%s" % tune.host.split(":")[1]})
        try:
            urllib.request.urlopen(req)
            check(False, "another Host name is refused")
        except urllib.error.HTTPError as e:
            check(e.code == 403, "another Host name gets 403")
        check(json.loads(urllib.request.urlopen(tune.url + "api/state").read())["last"] == 3,
              "the server goes on")

        # a shot of pure red beside green: the red's V is past vclip's 0..1
        write_png(os.path.join(work, "red.png"), 160, 90, (b"\xff\0\0" * 80 + b"\x28\xa0\x3c" * 80) * 90)
        colours = Tune(cs, work, ["red.png"])
        try:
            d.get(colours.url)
            check(idle(), "a second shot loads")
            red = read_out(10, 10)[2]
            check(" V 1.115 (outside the 0..1 of vclip) " in red, "the read-out says a V past the bounds is: " + red)

            def field(name):
                text = urllib.request.urlopen(colours.url + "api/preset").read().decode()
                line = [l for l in text.splitlines() if l.startswith(name + "=")]
                return line[0].split()[0] if line else ""

            # arrow keys: each control steps on its own grid, and three quick
            # steps are three (none undone by the answer to the one before)
            d.find_element(By.CSS_SELECTOR, '.ctl[data-field="vclip"] input[type=range]').send_keys(
                Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
            d.find_element(By.CSS_SELECTOR, '.ctl[data-field="eblur"] input[type=number]').send_keys(
                Keys.ARROW_UP, Keys.TAB)
            d.find_element(By.CSS_SELECTOR, '.ctl[data-field="yadj"] input[type=number]').send_keys(
                Keys.ARROW_DOWN, Keys.TAB)
            d.find_element(By.ID, "refine").click()
            wait_for(lambda: d.find_element(By.ID, "refine-eps").get_attribute("disabled") is None)
            d.find_element(By.ID, "refine-eps").send_keys(Keys.ARROW_UP, Keys.ARROW_UP, Keys.TAB)
            want = {"vclip": "vclip=0.503", "eblur": "eblur=0.61", "yadj": "yadj=-0.001",
                    "refine": "refine=radius=2,eps=0.0012,reach=8"}
            wait_for(lambda: all(field(k) == v for k, v in want.items()), 15)
            stepped = {k: field(k) for k in want}
            check(stepped == want, "arrow keys step on the controls' grids: %s" % stepped)
        finally:
            colours.stop()
    finally:
        if driver:
            driver.quit()
        if tune:
            check(tune.stop() == 0, "Ctrl-C stops the server cleanly")
    if results["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("kept", work, "for inspection")
    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
