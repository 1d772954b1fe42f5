#!/usr/bin/python3
"""The report of a run, loaded in a real browser (headless Chromium driven by ChromeDriver).

velmora-report writes the report of the two simulated chains of tests/r/make-runs.sh; the page is
loaded from its file, and the test checks that it has every section and figure, that every image
is embedded (a data: URL), loaded and drawn with a size, that nothing is fetched from elsewhere,
and that a screenshot of the whole page is not blank, nor the part of it where each figure is.
The screenshot stays in BUILD_DIR/tests/report-browser/ for a person to look at.

Usage: tests/r/test_report_browser.py BUILD_DIR RUNS_DIR
Debian's python3-selenium, python3-pil, chromium and chromium-driver (scripts/setup.sh).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageStat
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

SECTIONS = ["answer", "profiles", "diagnostics", "traces", "selection", "run"]
FIGURES = [
    "fig-uncertainty",
    "fig-similarity",
    "fig-profiles-continuous",
    "fig-profiles-categorical",
    "fig-loglik",
    "fig-trace",
    "fig-rank",
    "fig-selection",
]
WIDTH = 1280

PAGE_STATE = """
const rect = e => { const r = e.getBoundingClientRect();
  return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; };
return {
  sections: Array.from(document.querySelectorAll('div.section.level2')).map(s => s.id),
  headings: Array.from(document.querySelectorAll('div.section.level2 > h2')).map(h => h.textContent),
  images: Array.from(document.images).map(i => ({
    figure: i.closest('div[id^="fig-"]') ? i.closest('div[id^="fig-"]').id : null,
    embedded: i.src.startsWith('data:image/png;base64,'),
    complete: i.complete, width: i.naturalWidth, height: i.naturalHeight, box: rect(i)})),
  external: Array.from(document.querySelectorAll('script[src], link[href], img[src], iframe[src]'))
    .map(e => e.getAttribute('src') || e.getAttribute('href'))
    .filter(u => !u.startsWith('data:') && !u.startsWith('#')),
  height: Math.ceil(document.documentElement.scrollHeight),
};
"""


def fail(problems):
    for problem in problems:
        print("FAIL:", problem)
    sys.exit(1)


def browser_options(profile):
    chromium = shutil.which("chromium")
    if chromium is None:
        fail(["chromium is not installed (scripts/setup.sh installs it)"])
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--hide-scrollbars",
        f"--user-data-dir={profile}",
        f"--window-size={WIDTH},1000",
    ]:
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; everyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return options


def blank(image):
    """Whether a picture is (nearly) one colour: no detail to see."""
    stat = ImageStat.Stat(image.convert("L"))
    return stat.stddev[0] < 2.0


def main():
    build, runs = (os.path.abspath(a) for a in sys.argv[1:3])
    out = os.path.join(build, "tests", "report-browser")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    report = os.path.join(out, "report.html")
    chains = [os.path.join(runs, "sim", chain) for chain in ("chain1", "chain2")]
    truth = os.path.join(runs, "sim", "data", "truth")
    subprocess.run(
        [os.path.join(build, "tools", "velmora-report"), *chains, "--truth-dir", truth, "-o", report],
        check=True,
    )

    driver = shutil.which("chromedriver")
    if driver is None:
        fail(["chromedriver is not installed (Debian's chromium-driver; scripts/setup.sh)"])
    problems = []
    with tempfile.TemporaryDirectory() as profile:
        browser = webdriver.Chrome(service=Service(driver), options=browser_options(profile))
        try:
            browser.set_page_load_timeout(60)
            browser.get("file://" + report)
            WebDriverWait(browser, 30).until(
                lambda b: b.execute_script("return document.readyState") == "complete"
            )
            state = browser.execute_script(PAGE_STATE)
            # The whole page in one screenshot: a window as tall as the page.
            height = min(state["height"], 16000)
            browser.set_window_size(WIDTH, height)
            state = browser.execute_script(PAGE_STATE)
            screenshot = os.path.join(out, "report.png")
            browser.save_screenshot(screenshot)
        finally:
            browser.quit()

    if state["sections"] != SECTIONS:
        problems.append(f"sections {state['sections']}, expected {SECTIONS}")
    figures = [image["figure"] for image in state["images"]]
    if figures != FIGURES:
        problems.append(f"figures {figures}, expected {FIGURES}")
    for image in state["images"]:
        if not image["embedded"]:
            problems.append(f"{image['figure']}: the image is not embedded in the page")
        if not image["complete"] or image["width"] == 0 or image["height"] == 0:
            problems.append(f"{image['figure']}: the image failed to load")
        if image["box"][2] < 100 or image["box"][3] < 100:
            problems.append(f"{image['figure']}: drawn at {image['box'][2]} x {image['box'][3]}")
    if state["external"]:
        problems.append(f"the page fetches {state['external']}")

    shot = Image.open(screenshot)
    if blank(shot):
        problems.append("the screenshot is blank")
    for image in state["images"]:
        left, top, width, height = (round(v) for v in image["box"])
        if top + height > shot.height:
            continue
        if blank(shot.crop((left, top, left + width, top + height))):
            problems.append(f"{image['figure']}: its part of the screenshot is blank")
    if problems:
        fail(problems)
    print(
        f"Report {report}: {len(state['sections'])} sections ({', '.join(state['headings'])}), "
        f"{len(figures)} figures loaded; screenshot {shot.width} x {shot.height} in {screenshot}"
    )


if __name__ == "__main__":
    main()
