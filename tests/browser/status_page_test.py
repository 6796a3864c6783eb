#!/usr/bin/env python3
"""The status page in headless Chromium, against a running cnetgw.

The caller (the C++ test) has started cnetsim, mosquitto and cnetgw; this
script starts only the browser. It loads the page at --url and, one after
the other, waits until:
  1. the tag --tag shows --first (the value the simulator holds): prints
     "SEEN-FIRST" and waits for the caller to change the value;
  2. the tag shows --then: prints "SEEN-CHANGE";
  3. the station --station shows "silent": prints "SEEN-SILENT";
  4. with --frozen, the caller then stops cnetgw (SIGSTOP): the page says
     "no answer from cnetgw since T", T the time of its last update, and
     dims the tag's value, which stays the last one shown: prints
     "SEEN-NO-ANSWER" and waits for the caller to let cnetgw run on;
  5. the page updates again by itself, not dimmed: prints "SEEN-RECOVERED".
With --text-tag and --text, it also checks that a tag whose value looks
like markup is shown as that text and not as markup.
Exits 0 when all was seen, 1 when something was not (with what the page
showed), 77 when no browser or driver is found.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

SKIP = 77


def say(text):
    print(text, flush=True)


def find(names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--tag", required=True, help="LINE/STATION/TAG")
    parser.add_argument("--first", required=True)
    parser.add_argument("--then", required=True)
    parser.add_argument("--station", required=True, help="LINE/STATION")
    parser.add_argument("--text-tag")
    parser.add_argument("--text")
    parser.add_argument("--frozen", action="store_true", help="also steps 4 and 5")
    parser.add_argument("--wait", type=float, default=60.0, help="seconds for each step")
    args = parser.parse_args()

    browser = find(["chromium", "chromium-browser", "google-chrome"])
    driver_path = find(["chromedriver"]) or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if browser is None or driver_path is None:
        say("SKIP: no headless browser here (chromium and chromedriver on PATH; scripts/setup.sh installs them)")
        return SKIP
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.common.exceptions import StaleElementReferenceException
    except ImportError:
        say("SKIP: python3-selenium is not installed (scripts/setup.sh installs it)")
        return SKIP

    profile = tempfile.mkdtemp(prefix="cnet-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,1024"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    # The driver given: Selenium does not go looking for one on the network.
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    try:
        driver.get(args.url)

        def text_of(selector):
            # The page redraws its rows every second: an element found just
            # before a redraw is gone when its text is asked for.
            try:
                found = driver.find_elements(By.CSS_SELECTOR, selector)
                return found[0].text if found else None
            except StaleElementReferenceException:
                return None

        def wait_for(selector, wanted, what):
            end = time.monotonic() + args.wait
            seen = None
            while time.monotonic() < end:
                seen = text_of(selector)
                if seen == wanted:
                    return True
                time.sleep(0.2)
            say("FAILED: %s: the page shows %r, not %r" % (what, seen, wanted))
            return False

        tag = 'tr[data-tag="%s"] td.value' % args.tag
        if not wait_for(tag, args.first, "the first value of " + args.tag):
            return 1
        if args.text_tag:
            if not wait_for('tr[data-tag="%s"] td.value' % args.text_tag, args.text, "the text of " + args.text_tag):
                return 1
            markup = driver.find_elements(By.CSS_SELECTOR, "#tags tbody td.value *")
            if markup:
                say("FAILED: a value became markup: %r" % markup[0].get_attribute("outerHTML"))
                return 1
        if driver.find_elements(By.CSS_SELECTOR, "script:not([src])"):
            say("FAILED: the page has an inline script")
            return 1
        say("SEEN-FIRST")
        if not wait_for(tag, args.then, "the changed value of " + args.tag):
            return 1
        say("SEEN-CHANGE")
        # A click on the tag's row plots it.
        driver.find_element(By.CSS_SELECTOR, 'tr[data-tag="%s"]' % args.tag).click()
        if not wait_for("#plot-title", args.tag, "the plot's title"):
            return 1
        if not wait_for('tr[data-station="%s"] td.state' % args.station, "silent", "station " + args.station):
            return 1
        say("SEEN-SILENT")
        if args.frozen:
            def poll_text():
                return text_of("#poll") or ""

            def dimmed():
                opacity = driver.execute_script(
                    "const td = document.querySelector(arguments[0]);"
                    "return td ? getComputedStyle(td).opacity : null;", tag)
                return opacity is not None and float(opacity) < 1

            def wait_until(check, what):
                end = time.monotonic() + args.wait
                while time.monotonic() < end:
                    if check():
                        return True
                    time.sleep(0.1)
                say("FAILED: %s: the page says %r, value %r" % (what, poll_text(), text_of(tag)))
                return False

            updated = None

            def no_answer():
                nonlocal updated
                seen = poll_text()
                if seen.startswith("updated "):
                    updated = seen[len("updated "):]
                return seen.startswith("no answer from cnetgw since ") and dimmed()

            if not wait_until(no_answer, "no answer said"):
                return 1
            since = poll_text()[len("no answer from cnetgw since "):]
            if updated is None or since != updated:
                say("FAILED: the page says no answer since %r, its last update was %r" % (since, updated))
                return 1
            if text_of(tag) != args.then:
                say("FAILED: without an answer the value became %r" % text_of(tag))
                return 1
            say("SEEN-NO-ANSWER")
            if not wait_until(lambda: poll_text().startswith("updated ") and not dimmed(), "the page recovered"):
                return 1
            say("SEEN-RECOVERED")
        errors = [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]
        if errors:
            say("FAILED: the browser's console has errors: %r" % errors)
            return 1
        return 0
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
