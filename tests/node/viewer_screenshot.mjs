// Saves a screenshot of the viewer's dashboard: `node viewer_screenshot.mjs <ostrel>
// <home> <png>` serves the audit database under <home> with `ostrel viewer` and
// photographs the page in headless Chromium once its event list has loaded.
import { launchChromium, startViewer } from './viewer_harness.mjs';

const [binary, home, output] = process.argv.slice(2);
if (!binary || !home || !output) {
  console.error('usage: node viewer_screenshot.mjs <ostrel> <home> <png>');
  process.exit(2);
}

const viewer = await startViewer(binary, { HOME: home, PATH: '/usr/bin:/bin' });
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 }, deviceScaleFactor: 1 });
  await page.goto(viewer.origin + '/');
  await page.locator('#event-rows tr').first().waitFor();
  await page.locator('#event-rows tr').first().click();
  await page.locator('#detail-panel .headline').waitFor();
  // The sticky top bar is drawn where the page was scrolled to: start at the top.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: output, fullPage: true });
} finally {
  await browser.close();
  viewer.stop();
}
