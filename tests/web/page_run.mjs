// What the test pages share: a run whose end the driver sees in the title
// ('done', or 'failed: why'), and results posted to the test server.
export async function post(name, body) {
  const r = await fetch(`/result/${name}`, { method: 'POST', body });
  if (!r.ok) throw new Error(`posting ${name}: ${r.status}`);
}

export async function run(body) {
  try {
    await body();
    document.title = 'done';
  } catch (e) {
    document.title = `failed: ${e.message}`;
  }
}
