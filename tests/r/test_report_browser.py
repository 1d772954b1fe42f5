#!/usr/bin/python3
"""The report of a run, loaded in a real browser (headless Chromium driven by ChromeDriver).

velmora-report writes the report of the two simulated chains of tests/r/make-runs.sh; the page is
loaded from its file, and the test checks that it has every section and figure, that every image
is embedded (a data: URL), loaded and drawn with a size, that nothing is fetched from elsewhere,
and that a screenshot of the whole page is not blank, nor the part of it where each figure is;
that the diagnostics show the summary's warnings and notes as the summary wrote them, and that
the table of the factors' explained shares is shown with a row per latent column. The report of
the chain with missing entries shows their imputed values too. The screenshots stay in
BUILD_DIR/tests/report-browser/ for a person to look at.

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
    "fig-warned",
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
  subsections: Array.from(document.querySelectorAll('div.section.level3')).map(s => ({
    title: s.querySelector('h3').textContent,
    rows: s.querySelectorAll('table tbody tr').length,
    visible: s.getBoundingClientRect().height > 0})),
  diagnostics: document.getElementById('diagnostics')
    ? document.getElementById('diagnostics').innerText : null,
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


def render(page, screenshot, tallest, queries=()):
    """Loads `page` in headless Chromium, sizes the window to the page (at most `tallest`
    pixels), and saves its screenshot; returns the page's state and the values of `queries`
    (JavaScript expressions)."""
    driver = shutil.which("chromedriver")
    if driver is None:
        fail(["chromedriver is not installed (Debian's chromium-driver; scripts/setup.sh)"])
    with tempfile.TemporaryDirectory() as profile:
        browser = webdriver.Chrome(service=Service(driver), options=browser_options(profile))
        try:
            browser.set_page_load_timeout(60)
            browser.get("file://" + page)
            WebDriverWait(browser, 30).until(
                lambda b: b.execute_script("return document.readyState") == "complete"
            )
            # The whole page in one screenshot: a window as tall as the page.
            height = min(browser.execute_script(PAGE_STATE)["height"], tallest)
            browser.set_window_size(WIDTH, height)
            state = browser.execute_script(PAGE_STATE)
            values = [browser.execute_script("return " + query) for query in queries]
            browser.save_screenshot(screenshot)
        finally:
            browser.quit()
    return state, values


def load(build, out, name, chains, extra):
    """Writes the report of `chains` with velmora-report, loads it and takes its screenshot."""
    report = os.path.join(out, name + ".html")
    subprocess.run(
        [os.path.join(build, "tools", "velmora-report"), *chains, *extra, "-o", report],
        check=True,
    )
    screenshot = os.path.join(out, name + ".png")
    state, _ = render(report, screenshot, 16000)
    return report, state, screenshot


def summary_lines(report_state_text, summary):
    """The summary's WARNING and Note lines that the page's diagnostics do not show."""
    with open(summary, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    wanted = [line for line in lines if line.startswith("WARNING: ") or line.startswith("Note: ")]
    shown = " ".join(report_state_text.split())
    missing = []
    for line in wanted:
        text = line.replace("WARNING: ", "Warning: ", 1)
        if " ".join(text.split()) not in shown:
            missing.append(line)
    return wanted, missing


def check_subsection(state, title, problems):
    found = [s for s in state["subsections"] if s["title"] == title]
    if not found:
        problems.append(f"no subsection {title!r}; there are {[s['title'] for s in state['subsections']]}")
    elif found[0]["rows"] == 0 or not found[0]["visible"]:
        problems.append(f"{title!r}: its table is empty or hidden")
    return found[0]["rows"] if found else 0


def main():
    build, runs = (os.path.abspath(a) for a in sys.argv[1:3])
    out = os.path.join(build, "tests", "report-browser")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    chains = [os.path.join(runs, "sim", chain) for chain in ("chain1", "chain2")]
    truth = os.path.join(runs, "sim", "data", "truth")
    summary_dir = os.path.join(out, "summary")
    subprocess.run(
        [os.path.join(build, "tools", "velmora-summary"), *(a for c in chains for a in
         ("--output-dir", os.path.join(c, "Output"))), "--truth-dir", truth,
         "--write-dir", summary_dir],
        check=True, stdout=subprocess.DEVNULL,
    )
    report, state, screenshot = load(
        build, out, "report", chains, ["--truth-dir", truth, "--summary-dir", summary_dir]
    )
    problems = []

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
    # The summary's warnings and notes, each as it wrote it, in the diagnostics.
    wanted, missing = summary_lines(state["diagnostics"], os.path.join(summary_dir, "summary.txt"))
    if not wanted:
        problems.append("the summary of the test chains has no warning or note to show")
    for line in missing:
        problems.append(f"the diagnostics do not show the summary's line {line!r}")
    with open(os.path.join(summary_dir, "parameters.csv"), encoding="utf-8") as f:
        latent = {line.split(",")[1] for line in list(f)[1:]}
    rows = check_subsection(state, "Variance explained by the factors", problems)
    if rows != len(latent):
        problems.append(f"the explained shares have {rows} rows for {len(latent)} latent columns")
    if any(s["title"] == "Imputed values" for s in state["subsections"]):
        problems.append("the report of data without missing entries shows imputed values")

    shot = Image.open(screenshot)
    if blank(shot):
        problems.append("the screenshot is blank")
    for image in state["images"]:
        left, top, width, height = (round(v) for v in image["box"])
        if top + height > shot.height:
            continue
        if blank(shot.crop((left, top, left + width, top + height))):
            problems.append(f"{image['figure']}: its part of the screenshot is blank")

    # The chain with missing entries: their imputed values, a row per entry (at most 50).
    _, miss, _ = load(build, out, "report-missing", [os.path.join(runs, "miss", "chain1")], [])
    rows = check_subsection(miss, "Imputed values", problems)
    if rows != 50:
        problems.append(f"the imputed values have {rows} rows, not the first 50 entries")
    check_subsection(miss, "Variance explained by the factors", problems)
    if problems:
        fail(problems)
    print(
        f"Report {report}: {len(state['sections'])} sections ({', '.join(state['headings'])}), "
        f"{len(figures)} figures loaded, {len(wanted)} warnings and notes shown; screenshot "
        f"{shot.width} x {shot.height} in {screenshot}"
    )


if __name__ == "__main__":
    main()
