"""Headless Chromium from Debian driven through chromedriver and python3-selenium, for the
console suites. Each Browser has a fresh profile directory, removed by close(); traffic stays on
127.0.0.1 (no sync, no component updates, no background requests)."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("NOTIFY_TEST_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("NOTIFY_TEST_CHROMEDRIVER", "/usr/bin/chromedriver")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--hide-scrollbars"]


def available():
    return os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)


class Browser:
    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="notify-bb-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for f in FLAGS + ["--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)]:
            opts.add_argument(f)
        try:
            self.driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=opts)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(20)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # --- finding things -------------------------------------------------------------------
    def wait(self, condition, timeout=10, message=""):
        try:
            return WebDriverWait(self.driver, timeout).until(condition)
        except TimeoutException:
            raise AssertionError("timed out waiting: %s\n--- page text ---\n%s" % (
                message, self.driver.find_element(By.TAG_NAME, "body").text)) from None

    def css(self, selector, timeout=10):
        """The first visible element matching selector."""
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, selector)), timeout,
                         selector)

    def xpath(self, expr, timeout=10):
        return self.wait(EC.visibility_of_element_located((By.XPATH, expr)), timeout, expr)

    def button(self, text, scope="", timeout=10):
        """A visible button whose text is exactly `text`, optionally inside an XPath scope."""
        return self.xpath("%s//button[normalize-space()=%s]" % (scope, xq(text)), timeout)

    def field(self, label, scope="", timeout=10):
        """The control a <label> with this text is tied to."""
        lab = self.xpath("%s//label[normalize-space()=%s]" % (scope, xq(label)), timeout)
        return self.driver.find_element(By.ID, lab.get_attribute("for"))

    def text_appears(self, text, timeout=10):
        body = self.driver.find_element(By.TAG_NAME, "body")
        self.wait(lambda d: text in body.text, timeout, "text %r" % text)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    # --- pictures and layout ---------------------------------------------------------------
    def resize(self, width, height=900):
        self.driver.set_window_size(width, height)

    def screenshot(self, directory, name):
        """Saves the whole page (not just the window) as directory/name.png."""
        os.makedirs(directory, exist_ok=True)
        height = self.js("return Math.max(document.documentElement.scrollHeight, 600)")
        width = self.js("return window.innerWidth")
        size = self.driver.get_window_size()
        self.driver.set_window_size(size["width"], min(int(height) + 140, 6000))
        try:
            self.driver.save_screenshot(os.path.join(directory, name + ".png"))
        finally:
            self.driver.set_window_size(size["width"], size["height"])
        return width

    def horizontal_overflow(self):
        """How many CSS pixels the page is wider than the window (0 when it fits)."""
        return self.js("return document.documentElement.scrollWidth - window.innerWidth")


def xq(text):
    """An XPath string literal for any text."""
    if "'" not in text:
        return "'%s'" % text
    if '"' not in text:
        return '"%s"' % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % p for p in text.split("'"))
