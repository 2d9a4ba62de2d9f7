// The panel in a real browser: Debian's chromium driven by playwright-core, against zelio serve
// over zelio-sim with its animation running.
//   node panel.test.mjs ZELIO ZELIO_SIM [EMULATOR]
// ZELIO_SCREENSHOT=file.png also saves a picture of the panel.
import {chromium} from 'playwright-core';
import {execFileSync, spawn} from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [zelio, sim, emulator] = process.argv.slice(2);
const children = [];
// Debian's chromium on PATH, never a downloaded browser.
const chromiumPath = process.env.CHROMIUM ||
  execFileSync('sh', ['-c', 'command -v chromium'], {encoding: 'utf8'}).trim();
const chromiumFlags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                       '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zelio-panel-'));
let failures = 0;

function command(program, args) {
  return emulator ? [emulator, [program, ...args]] : [program, args];
}

// Starts a program that prints where it listens; resolves with what matched.
function start(program, args, pattern) {
  const [file, argv] = command(program, args);
  const child = spawn(file, argv, {stdio: ['ignore', 'pipe', 'pipe']});
  children.push(child);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} said nothing:\n${out}`)), 60000);
    const look = (chunk) => {
      out += chunk;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${program} ended (${code}):\n${out}`)));
  });
}

function tool(args) {
  const [file, argv] = command(zelio, args);
  return execFileSync(file, argv, {encoding: 'utf8'});
}

async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (e) {
    ++failures;
    console.log(`not ok - ${name}\n  ${String(e && e.stack || e).replace(/\n/g, '\n  ')}`);
  }
}

function assert(ok, why) { if (!ok) throw new Error(why); }

async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function request(url, options = {}, body) {
  return new Promise((resolve, reject) => {
    const r = http.request(url, options, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({status: res.statusCode, text}));
    });
    r.on('upgrade', (res, socket) => { socket.destroy(); resolve({status: res.statusCode, text: ''}); });
    r.on('error', reject);
    r.end(body);
  });
}

// The value the controller holds, read back through the tool.
function controllerValue(url, name) {
  const records = JSON.parse(tool(['--url', url, '--json', 'signals', '--ex', '-n', name]));
  return records[0].value;
}

async function setFilter(page, name) {
  await page.fill('input[name=name]', name);
  await until(`rows for ${name}`, async () => {
    const names = await page.$$eval('.row:not([hidden])', (rows) => rows.map((r) => r.dataset.name));
    return names.length > 0 && names.every((n) => n.startsWith(name.replace('*', ''))) ? names : null;
  });
}

async function main() {
  const [, simPort] = await start(sim, ['--listen', '127.0.0.1:0', '--animate', '100'], /127\.0\.0\.1:(\d+)/);
  const ctl = `tcp://127.0.0.1:${simPort}`;
  const [panelUrl, port, token] = await start(zelio, ['--url', ctl, 'serve', '--listen', '127.0.0.1:0'],
                                              /http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)/);
  // Beside it a controller that nothing serves: its link is shown down.
  const [readOnlyUrl] = await start(zelio, ['--url', ctl, '--url', 'tcp://127.0.0.1:1', 'serve', '--listen', '127.0.0.1:0', '--read-only'],
                                    /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
  const base = `http://127.0.0.1:${port}`;

  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath, headless: true, args: chromiumFlags,
    viewport: {width: 1280, height: 860},
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(panelUrl);
  await until('the first rows', () => page.$('.row:not([hidden])'));

  await check('a changing input is seen changing', async () => {
    await page.check('input[name=type][value=di]');
    await until('inputs only', async () =>
      (await page.$$eval('.row:not([hidden]) .type', (c) => c.map((x) => x.textContent))).every((t) => t === 'DI'));
    const values = () => page.$$eval('.row:not([hidden])', (rows) =>
      Object.fromEntries(rows.map((r) => [r.dataset.name, r.children[2].textContent])));
    const before = await values();
    await until('a DI to change', async () => {
      const now = await values();
      return Object.keys(before).some((n) => n in now && now[n] !== before[n]);
    });
    await page.uncheck('input[name=type][value=di]');
  });

  await check('switching an output reaches the controller', async () => {
    await setFilter(page, 'do_lamp_fault');
    const was = controllerValue(ctl, 'do_lamp_fault');
    const button = page.locator('button.switch[data-name=do_lamp_fault]');
    assert(await button.getAttribute('aria-checked') === (was === 1 ? 'true' : 'false'), 'the switch shows the value');
    await button.click();
    await until('the controller to hold the new value', () => controllerValue(ctl, 'do_lamp_fault') === 1 - was);
    await until('the switch to follow', async () =>
      await button.getAttribute('aria-checked') === (was === 1 ? 'false' : 'true'));
    // The keyboard too: focus stays on the switch, space switches it back.
    await button.focus();
    await page.keyboard.press('Space');
    await until('the controller to hold the old value', () => controllerValue(ctl, 'do_lamp_fault') === was);
  });

  await check('a refused write shows the controller\'s reason', async () => {
    await setFilter(page, 'go_program_select');
    const field = page.locator('input.setter[data-name=go_program_select]');
    await field.fill('1');
    await field.press('Enter');
    const text = await until('the alert', async () => (await page.isVisible('#alert')) && page.textContent('#alert-text'));
    assert(text.includes('refuses remote writes') && text.includes('ZEL_E_SIGNAL_ACCESS'), `alert says: ${text}`);
    assert(await field.evaluate((f) => f.classList.contains('refused')), 'the field is marked');
  });

  await check('filters narrow the table', async () => {
    await page.fill('input[name=name]', '');
    const count = async () => Number((await page.textContent('#stats')).match(/^([\d,]+) signals/)?.[1].replace(/,/g, ''));
    const all = await until('every signal', async () => { const n = await count(); return n > 10 && n; });
    await setFilter(page, 'do_*');
    const some = await until('the outputs', async () => { const n = await count(); return n < all && n; });
    assert(some > 0 && some < all, `${some} of ${all}`);
    await page.selectOption('select[name=blocked]', 'yes');
    await until('the blocked outputs alone', async () => {
      const states = await page.$$eval('.row:not([hidden]) .state', (c) => c.map((x) => x.textContent));
      return (await count()) < some && states.length > 0 && states.every((t) => t === 'blocked');
    });
    await page.selectOption('select[name=blocked]', '');
  });

  await check('a request without the token is refused', async () => {
    for (const p of ['/', '/panel.js', '/api/controllers', '/api/signals', `/api/read?name=do_lamp_fault`]) {
      const r = await request(base + p);
      assert(r.status === 401, `${p}: ${r.status}`);
    }
    const wrong = await request(`${base}/api/signals?token=${token.replace(/./, (c) => (c === '0' ? '1' : '0'))}`);
    assert(wrong.status === 401, `a wrong token: ${wrong.status}`);
    const otherHost = await request(`${base}/api/signals?token=${token}`, {headers: {Host: 'evil.example:' + port}});
    assert(otherHost.status === 403, `another Host: ${otherHost.status}`);
  });

  await check('a WebSocket or a write from another origin is refused', async () => {
    // A page of another origin that knows the token still cannot watch or write.
    const evil = http.createServer((q, s) => { s.setHeader('Content-Type', 'text/html'); s.end('<html><body>elsewhere</body></html>'); });
    await new Promise((r) => evil.listen(0, '127.0.0.1', r));
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${evil.address().port}/`);
    const socket = await other.evaluate(([u, t]) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${u}/ws?token=${t}`);
      ws.onopen = () => resolve('open');
      ws.onclose = () => resolve('refused');
    }), [`127.0.0.1:${port}`, token]);
    assert(socket === 'refused', `the socket was ${socket}`);
    const was = controllerValue(ctl, 'do_lamp_fault');
    const wrote = await other.evaluate(([b, t]) => fetch(`${b}/api/write`, {
      method: 'POST', headers: {'Content-Type': 'application/json', 'X-Zelio-Token': t},
      body: JSON.stringify({name: 'do_lamp_fault', value: 1}),
    }).then((r) => r.status, () => 'blocked'), [base, token]);
    assert(wrote === 'blocked' || wrote >= 400, `the write answered ${wrote}`);
    assert(controllerValue(ctl, 'do_lamp_fault') === was, 'the output did not change');
    await other.close();
    evil.close();
    const direct = await request(`${base}/ws?token=${token}`, {headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: 'http://evil.example'}});
    assert(direct.status === 403, `an upgrade naming another origin: ${direct.status}`);
  });

  await check('--read-only offers no switch and takes no write; a controller down is shown so', async () => {
    const ro = await context.newPage();
    await ro.goto(readOnlyUrl);
    await until('the read-only mark', () => ro.isVisible('#readonly'));
    const links = await ro.$$eval('#controller option', (o) => o.map((x) => x.textContent));
    assert(links.length === 2 && links[0] === `● ${ctl}` && links[1] === '○ tcp://127.0.0.1:1 (link down)',
           `the controllers: ${links}`);
    await setFilter(ro, 'do_*');
    assert((await ro.$$('button.switch')).length === 0, 'a switch is offered');
    assert((await ro.$$('input.setter')).length === 0, 'a field is offered');
    const roBase = new URL(readOnlyUrl).origin;
    const roToken = new URL(readOnlyUrl).searchParams.get('token');
    const r = await request(`${roBase}/api/write`, {method: 'POST', headers: {
      'X-Zelio-Token': roToken, 'Content-Type': 'application/json'}}, '{"name":"do_lamp_fault","value":1}');
    assert(r.status === 403, `a write answered ${r.status}`);
    await ro.close();
  });

  await check('10,000 signals and over 1,000 changes a second keep the page responsive', async () => {
    // 64 inputs change every 50 ms: 1,280 changes a second.
    const [, bigPort] = await start(sim, ['--listen', '127.0.0.1:0', '--generate', '10000', '--animate', '50'],
                                    /127\.0\.0\.1:(\d+)/);
    const [bigUrl] = await start(zelio, ['--url', `tcp://127.0.0.1:${bigPort}`, 'serve', '--listen', '127.0.0.1:0'],
                                 /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
    const big = await context.newPage();
    big.on('pageerror', (e) => pageErrors.push(String(e)));
    await big.goto(bigUrl);
    const stats = () => big.textContent('#stats');
    await until('10,000 signals', async () => (await stats()).startsWith('10,000 signals'), 30000);
    await until('over 1,000 changes a second', async () =>
      Number((await stats()).match(/(\d+) changes\/s/)[1]) > 1000, 30000);
    const frames = [];
    for (let i = 0; i < 9; ++i) {
      frames.push(await big.evaluate(() => new Promise((r) => {
        const t = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now() - t)));
      })));
      await big.waitForTimeout(200);
    }
    frames.sort((a, b) => a - b);
    assert(frames[4] < 250, `two frames take ${frames[4].toFixed(0)} ms (median)`);
    await big.evaluate(() => { document.getElementById('scroller').scrollTop = 1e9; });
    await until('the last row', async () =>
      (await big.$$eval('.row:not([hidden])', (r) => r.map((x) => x.dataset.name))).includes('sig_09999'));
    await big.close();
  });

  await check('over TLS the panel is the same, its WebSocket secure too', async () => {
    // A Windows program under Wine reads the files by their Unix paths too (drive Z:).
    const tls = (f) => new URL(`../tls/${f}`, import.meta.url).pathname;
    const [httpsUrl] = await start(zelio, ['--url', ctl, 'serve', '--listen', '127.0.0.1:0',
                                           '--tls-cert', tls('cert.pem'), '--tls-key', tls('key.pem')],
                                   /https:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
    const secure = await chromium.launchPersistentContext(path.join(work, 'profile-tls'), {
      executablePath: chromiumPath, headless: true, args: chromiumFlags,
      ignoreHTTPSErrors: true,  // the test's own certificate
    });
    try {
      const p = await secure.newPage();
      await p.goto(httpsUrl);
      await setFilter(p, 'do_lamp_fault');
      const was = controllerValue(ctl, 'do_lamp_fault');
      await p.click('button.switch[data-name=do_lamp_fault]');
      await until('the controller to hold the new value', () => controllerValue(ctl, 'do_lamp_fault') === 1 - was);
      const plain = await request(httpsUrl.replace('https:', 'http:')).catch(() => ({status: 'none'}));
      assert(plain.status === 'none', `plain HTTP answered ${plain.status}`);
    } finally {
      await secure.close();
    }
  });

  await check('the page ran without a script error', async () => {
    assert(pageErrors.length === 0, pageErrors.join('\n'));
  });

  if (process.env.ZELIO_SCREENSHOT) {
    // The signals as a desk shows them, and the trend at a tablet's width.
    const shot = process.env.ZELIO_SCREENSHOT;
    await page.click('#alert-close');
    await page.fill('input[name=name]', '');
    for (const n of ['ai_weld_voltage', 'ai_vacuum_pressure', 'gi_tool_id'])
      await page.locator(`input[aria-label="Plot ${n}"]`).check();
    await page.waitForTimeout(1500);
    await page.screenshot({path: shot});
    await page.setViewportSize({width: 800, height: 1000});
    await page.waitForTimeout(20000);
    await page.click('#tab-trend');
    await page.waitForTimeout(600);
    await page.screenshot({path: shot.replace(/\.png$/, '-tablet.png')});
  }
  await context.close();
}

try {
  await main();
} catch (e) {
  ++failures;
  console.log(`not ok - setting up\n  ${e && e.stack || e}`);
} finally {
  // Asked first, then made to: a program left running under Wine keeps the prefix busy.
  const ended = children.map((c) => c.exitCode !== null || c.signalCode !== null ? null
                                      : new Promise((r) => c.once('exit', r)));
  for (const c of children) c.kill('SIGTERM');
  await Promise.race([Promise.all(ended), new Promise((r) => setTimeout(r, 5000))]);
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  fs.rmSync(work, {recursive: true, force: true});
}
process.exit(failures ? 1 : 0);
