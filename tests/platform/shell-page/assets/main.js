// Stand-in page until the web application is built: shows the product name and the backend's
// answer to app_info, which proves the command bridge works end to end.
const reply = document.getElementById('reply');

function show(state, text) {
  reply.dataset.state = state;
  reply.textContent = text;
}

async function start() {
  const bridge = window.__TESSARY__;
  if (!bridge) {
    show('error', 'The command bridge is missing.');
    return;
  }
  try {
    const info = await bridge.invoke('app_info', {});
    show('ok', JSON.stringify(info, null, 2));
  } catch (error) {
    show('error', typeof error === 'string' ? error : JSON.stringify(error));
  }
}

start();
