#!/usr/bin/python3
"""The report of a set of models, loaded in a real browser (headless Chromium driven by
ChromeDriver), as test_report_browser.py loads the report of a run.

velmora-report --model writes the report of the two models of the same simulated data of
tests/r/make-runs.sh (G 3 and G 2); the test checks that the page has its sections, that it says
which model leave-one-out cross-validation prefers before anything else, that its figure is
embedded, loaded and drawn, that nothing is fetched from elsewhere, and that the figure's part of a
screenshot is not blank.

Usage: tests/r/test_models_report_browser.py BUILD_DIR RUNS_DIR
"""

import os
import shutil
import subprocess
import sys

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_report_browser import blank, fail, render  # noqa: E402

SECTIONS = ["answer", "comparison", "beside"]
FIGURES = ["fig-models"]
FIRST_WORDS = "Leave-one-out cross-validation prefers G3"


def main():
    build, runs = (os.path.abspath(a) for a in sys.argv[1:3])
    out = os.path.join(build, "tests", "models-report-browser")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    report = os.path.join(out, "models.html")
    models = [f"--model=G{g}=" + ",".join(os.path.join(runs, folder, chain)
                                         for chain in ("chain1", "chain2"))
              for g, folder in ((3, "sim"), (2, "sim2"))]
    command = [os.path.join(build, "tools", "velmora-report")]
    for model in models:
        command += model.split("=", 1)
    subprocess.run(command + ["-o", report], check=True)

    screenshot = os.path.join(out, "models.png")
    state, (answer,) = render(report, screenshot, 8000,
                              ["document.querySelector('#answer p').textContent"])

    problems = []
    if state["sections"] != SECTIONS:
        problems.append(f"sections {state['sections']}, expected {SECTIONS}")
    if not answer.startswith(FIRST_WORDS):
        problems.append(f"the answer begins {answer[:80]!r}, not {FIRST_WORDS!r}")
    figures = [image["figure"] for image in state["images"]]
    if figures != FIGURES:
        problems.append(f"figures {figures}, expected {FIGURES}")
    shot = Image.open(screenshot)
    for image in state["images"]:
        if not image["embedded"] or not image["complete"] or image["width"] == 0:
            problems.append(f"{image['figure']}: the image is not embedded or did not load")
        left, top, width, height = (round(v) for v in image["box"])
        if width < 100 or height < 100:
            problems.append(f"{image['figure']}: drawn at {width} x {height}")
        elif top + height <= shot.height and blank(shot.crop((left, top, left + width, top + height))):
            problems.append(f"{image['figure']}: its part of the screenshot is blank")
    if state["external"]:
        problems.append(f"the page fetches {state['external']}")
    if problems:
        fail(problems)
    print(f"Report {report}: sections {', '.join(state['headings'])}; screenshot {screenshot}")


if __name__ == "__main__":
    main()
