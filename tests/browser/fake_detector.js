// A detector of the browser tests' making, run in a Chromium page: it
// answers the viewer page's offers with a canvas of known size as the
// screen, keeps every message the page sends on its data channels, and
// talks back on "control" as the real detector does. It can stop its
// picture (the packets stop, as when capture stalls) and drop its peer
// without a word (as when the detector's process goes away). It can also
// do its own signalling with the relay (serve), for tests where it sits in
// another network namespace than the test's script.
// Loaded as text into the page (browsers.mjs `init`); window.detector is
// what the test calls.
(() => {
  const WIDTH = 1600, HEIGHT = 900;
  let canvas = null, stream = null, track = null;
  const start = () => {
    if (canvas) return;
    canvas = document.createElement('canvas');
    canvas.width = WIDTH;
    canvas.height = HEIGHT;
    const context = canvas.getContext('2d');
    stream = canvas.captureStream(15);
    track = stream.getVideoTracks()[0];
    // Text on a screen: the encoder keeps the resolution and gives up rate.
    track.contentHint = 'detail';
    let frame = 0;
    setInterval(() => {
      frame++;
      context.fillStyle = frame % 2 ? '#2060a0' : '#2070b0';
      context.fillRect(0, 0, WIDTH, HEIGHT);
      context.fillStyle = '#e0a020';
      context.fillRect((frame * 7) % (WIDTH - 100), 300, 100, 100);
    }, 66);
  };

  const gathered = pc => new Promise(resolve => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });

  window.detector = {
    width: WIDTH,
    height: HEIGHT,
    peers: [],
    messages: [],  // {peer, label, message}, in the order they came
    async answer(offer) {
      start();
      const pc = new RTCPeerConnection();
      const peer = {pc, channels: {}, sender: null};
      const index = this.peers.length;
      this.peers.push(peer);
      pc.ondatachannel = event => {
        const dc = event.channel;
        peer.channels[dc.label] = dc;
        dc.onmessage = e => {
          let message = null;
          try {
            message = JSON.parse(e.data);
          } catch (error) {
            message = {unparsed: String(e.data)};
          }
          this.messages.push({peer: index, label: dc.label, message});
        };
      };
      await pc.setRemoteDescription(offer);
      const transceiver = pc.getTransceivers()[0];
      transceiver.direction = 'sendonly';
      await transceiver.sender.replaceTrack(track);
      peer.sender = transceiver.sender;
      await pc.setLocalDescription(await pc.createAnswer());
      const parameters = peer.sender.getParameters();
      parameters.degradationPreference = 'maintain-resolution';
      await peer.sender.setParameters(parameters).catch(() => {});
      await gathered(pc);
      return {type: 'answer', sdp: pc.localDescription.sdp};
    },
    last() {
      return this.peers[this.peers.length - 1];
    },
    control(message) {
      const channel = this.last() && this.last().channels.control;
      if (!channel || channel.readyState !== 'open') return false;
      channel.send(JSON.stringify(message));
      return true;
    },
    // Whether the latest peer's input channel is open (the page is connected).
    ready() {
      const peer = this.last();
      return Boolean(peer && peer.channels.input && peer.channels.input.readyState === 'open' &&
                     peer.channels.control && peer.channels.control.readyState === 'open');
    },
    async freeze() {
      await this.last().sender.replaceTrack(null);
    },
    async thaw() {
      await this.last().sender.replaceTrack(track);
    },
    drop() {
      for (const peer of this.peers) peer.pc.close();
    },
    // The detector's side of signalling, run in this page so that it goes
    // where the page's network goes: polls the relay (the page's origin)
    // for `machine` and answers each offer, until stopServing(). `offers`
    // counts the offers taken.
    offers: 0,
    serve(room, machine) {
      if (this.serving) return;
      this.serving = true;
      const post = (route, body) => fetch(route, {
        method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
      }).then(response => response.json());
      (async () => {
        while (this.serving) {
          let reply = null;
          try {
            reply = await post('/detector/poll', {...room, machine, wait: 1});
          } catch (e) {
            // The relay is on this side of any outage; a failed poll is
            // tried again, as the real detector does.
            await new Promise(resolve => setTimeout(resolve, 200));
            continue;
          }
          for (const event of reply.events || []) {
            if (event.type !== 'offer' || !this.serving) continue;
            this.offers++;
            const answer = await this.answer(event.offer);
            await post('/detector/answer', {...room, machine, sid: event.sid, answer}).catch(() => {});
          }
        }
      })();
    },
    stopServing() {
      this.serving = false;
    },
    // Input events of the page, in order, with the channel they came on.
    events() {
      const out = [];
      for (const {peer, label, message} of this.messages) {
        for (const event of message.events || []) out.push({peer, label, ...event});
      }
      return out;
    },
  };
})();
