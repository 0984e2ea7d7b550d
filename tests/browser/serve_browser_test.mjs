// `vzkit serve` in a real browser: headless Chromium (Debian's chromium, driven over the
// DevTools protocol by puppeteer-core) opens the folder page from "/", follows a folder link
// and a file link, fetches a binary file through a link and gets identical bytes, loads a page
// whose script is an ES module served by the tool, and uploads a file through the page's
// form, which must land byte-identical in the upload folder.
//
// usage: node serve_browser_test.mjs VZKIT_TOOL [--screenshots DIR]
// Exit 0 when every step passed, 77 (skipped) when chromium or puppeteer-core is missing,
// 1 on a failure. Everything runs on 127.0.0.1 with a port the system chooses.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SKIP = 77;
const tool = process.argv[2];
const shotsAt = process.argv.indexOf('--screenshots');
const shotsDir = shotsAt > 0 ? process.argv[shotsAt + 1] : '';
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

if (!tool || !fs.existsSync(tool)) {
  console.log(`SKIPPED: vzkit tool not built (${tool})`);
  process.exit(SKIP);
}
if (!fs.existsSync(chromium)) {
  console.log('SKIPPED: needs the Debian package chromium (scripts/setup.sh)');
  process.exit(SKIP);
}
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.log('SKIPPED: needs puppeteer-core (scripts/setup.sh runs npm ci in tests/browser)');
  process.exit(SKIP);
}

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log(`ok: ${what}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), `vzkit-browser-${process.pid}-`));
const root = path.join(work, 'root');
const upload = path.join(work, 'up');
fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
fs.mkdirSync(upload);
const binary = randomBytes(700001);
fs.writeFileSync(path.join(root, 'data.bin'), binary);
fs.writeFileSync(path.join(root, 'notes.txt'), 'plain text, read in the browser\n');
fs.writeFileSync(path.join(root, 'sub', 'inner.txt'), 'inside a folder\n');
fs.writeFileSync(path.join(root, 'sub', 'n\u00e4me with space & <tag>.txt'), 'odd name\n');
fs.writeFileSync(path.join(root, '.hidden.part'), 'an upload still arriving');
fs.writeFileSync(path.join(root, 'mod.js'), 'export const answer = 42;\n');
fs.writeFileSync(
  path.join(root, 'page.html'),
  '<!DOCTYPE html><html><head><meta charset="utf-8"><title>waiting</title>' +
    '<script type="module">import { answer } from "./mod.js"; ' +
    'document.title = "module " + answer;</script></head><body>module page</body></html>\n',
);
const toUpload = path.join(work, 'form upload.bin');
const uploadBytes = randomBytes(1234567);
fs.writeFileSync(toUpload, uploadBytes);

let server;
let browser;
let failed = false;
const stopAll = async () => {
  if (browser) await browser.close().catch(() => {});
  if (server && server.exitCode === null) process.kill(server.pid, 'SIGTERM');
};
const watchdog = setTimeout(async () => {
  console.error('FAIL: the test did not finish within 120 s');
  await stopAll();
  process.exit(1);
}, 120000);

try {
  server = spawn(tool, ['serve', '--port', '0', '--root', root, '--upload', upload, '--quiet'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`vzkit serve exited (${code})`)));
  });
  const m = /listening on 127\.0\.0\.1:(\d+)/.exec(line);
  check(m, `vzkit serve is up (${line})`);
  const base = `http://127.0.0.1:${m[1]}`;

  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args,
    userDataDir: path.join(work, 'profile'),
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);

  // "/" leads to the folder page; the partial file of an upload is not listed.
  const res = await page.goto(`${base}/`, { waitUntil: 'load' });
  check(page.url() === `${base}/files/`, `"/" leads to /files/ (${page.url()})`);
  check(res.headers()['content-type'] === 'text/html; charset=utf-8', 'the page is HTML');
  const names = await page.$$eval('td.n a', (as) => as.map((a) => a.textContent));
  check(names.includes('data.bin') && names.includes('sub/') && names.includes('mod.js'),
        `the page lists the folder (${names.join(', ')})`);
  check(!names.some((n) => n !== '../' && n.startsWith('.')), 'hidden names are not listed');
  check((await page.$('form[action="/upload/"] input[type=file]')) !== null,
        'the page has the upload form');

  if (shotsDir) {
    await page.setViewport({ width: 1200, height: 700 });
    await page.screenshot({ path: path.join(shotsDir, 'serve-listing-desktop.png') });
    await page.setViewport({ width: 390, height: 760, isMobile: true, deviceScaleFactor: 2 });
    await page.reload({ waitUntil: 'load' });
    await page.screenshot({ path: path.join(shotsDir, 'serve-listing-phone.png') });
    await page.setViewport({ width: 1200, height: 700 });
  }

  // A file fetched through its link arrives byte-identical.
  const fetched = await page.evaluate(async () => {
    const a = [...document.querySelectorAll('td.n a')].find((x) => x.textContent === 'data.bin');
    const r = await fetch(a.href);
    const bytes = new Uint8Array(await r.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { status: r.status, b64: btoa(s) };
  });
  check(fetched.status === 200 && sha(Buffer.from(fetched.b64, 'base64')) === sha(binary),
        'data.bin fetched through its link is byte-identical');

  // Following links: a folder, then a file in it (names with spaces and markup escaped).
  await Promise.all([page.waitForNavigation(), page.click('a[href="sub/"]')]);
  check(page.url() === `${base}/files/sub/`, `the folder link opens ${page.url()}`);
  const odd = 'n\u00e4me with space & <tag>.txt';
  const oddLink = await page.$$eval('td.n a', (as, n) => {
    const a = as.find((x) => x.textContent === n);
    return a ? a.getAttribute('href') : '';
  }, odd);
  check(oddLink !== '' && !/[ <>&]/.test(oddLink), `an odd name is linked encoded (${oddLink})`);
  await Promise.all([page.waitForNavigation(), page.click('a[href="inner.txt"]')]);
  const text = await page.evaluate(() => document.body.innerText);
  check(text.trim() === 'inside a folder', 'the file link shows the file');
  await page.goBack();
  await Promise.all([page.waitForNavigation(), page.click('a[href="../"]')]);
  check(page.url() === `${base}/files/`, 'the parent link leads back');

  // A module script needs a JavaScript type: the page's title is set by the module.
  await page.goto(`${base}/files/page.html`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.title !== 'waiting', { timeout: 10000 });
  check((await page.title()) === 'module 42', `the ES module ran (title "${await page.title()}")`);

  // The upload form stores the chosen file under its own name.
  await page.goto(`${base}/files/`, { waitUntil: 'load' });
  const input = await page.$('form input[type=file]');
  await input.uploadFile(toUpload);
  const [answer] = await Promise.all([
    page.waitForNavigation(),
    page.click('form button[type=submit]'),
  ]);
  check(answer && answer.status() >= 200 && answer.status() < 300,
        `the form's upload is answered ${answer && answer.status()}`);
  const stored = path.join(upload, path.basename(toUpload));
  check(fs.existsSync(stored) && sha(fs.readFileSync(stored)) === sha(uploadBytes),
        'the uploaded file landed byte-identical');
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e.message}`);
} finally {
  clearTimeout(watchdog);
  await stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
