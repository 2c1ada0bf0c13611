/// <reference types="node" />
// Sharing from inside a group room: the master's group panel opens the
// window's sharing dialog with the room, the published link carries the
// room's code and the token is announced in the room, where the other member
// gets it and is offered to receive. The fake cloud and the fake group server
// over real loopback sockets; the group's timers in virtual time.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { pointDrivenWindowAt } from '../cloud/config';
import { GroupPanel } from '../group/GroupPanel';
import { InternetChannel } from '../group/internetChannel';
import { GroupSession } from '../group/sessionClient';
import { type GroupServer, browserSocket, startFake, until } from '../group/testing/groupFixtures';
import { VirtualTimers } from '../group/testing/virtualTimers';
import type { RepertoireDocument } from '../model/types';
import { double } from '../test/cloud/filesDouble';
import { documentFixture } from '../test/fixtures';
import { registeredShareDialog } from '../group/shareDialogSlot';
import { type ShareBinding, useShareDialog } from './shareSlot';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));
// The program's path check, answered from this machine's files.
// The folder dialog answers with the folder a test puts here, and keeps what it was asked.
const picked = vi.hoisted(() => ({ folder: null as string | null, asked: null as unknown }));
vi.mock('../services/bridge', async (original) => ({
  ...(await original<typeof import('../services/bridge')>()),
  isDesktopShell: true,
  invoke: async (name: string, args: { path?: string; options?: unknown }) => {
    if (name === 'plugin:dialog|open') {
      picked.asked = args.options;
      return picked.folder;
    }
    if (name !== 'path_exists') return null;
    try {
      return statSync(args.path ?? '').isFile();
    } catch {
      return false;
    }
  },
}));

let fake: FakeCloud;
let dir: string;
let timers: VirtualTimers;
let server: GroupServer;
const sessions: GroupSession[] = [];

beforeAll(async () => {
  fake = await new FakeCloud().start();
  pointDrivenWindowAt(fake.base);
  dir = mkdtempSync(join(tmpdir(), 'tessaro-share-room-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect('room@example.com')));
  timers = new VirtualTimers();
  server = await startFake(timers);
});
afterEach(async () => {
  cleanup();
  for (const s of sessions.splice(0)) s.leave();
  await server.close();
  expect(fake.violations).toEqual([]);
});

function newSession(): GroupSession {
  const internet = new InternetChannel({ baseUrl: server.origin, native: false, timers, openSocket: browserSocket });
  const session = new GroupSession({ internet, timers, locale: 'ru' });
  sessions.push(session);
  return session;
}

/** The window as the workspace binds it: its repertoire behind the group panel. */
function Window({ session, project }: { session: GroupSession; project: RepertoireDocument }) {
  useShareDialog({ project, folder: '', desktop: true, storeFolder: () => {}, applyRepertoire: () => {} });
  return <GroupPanel session={session} lang="ru" joinLinkBase="https://join.example/" />;
}

/** The fixture's repertoire with its drums and bass as files on this machine. */
function withFiles(): RepertoireDocument {
  const files = mkdtempSync(join(dir, 'files-'));
  writeFileSync(join(files, 'drums.wav'), 'DRUMS');
  writeFileSync(join(files, 'bass.wav'), 'BASS');
  const project = documentFixture();
  for (const t of Object.values(project.tracks)) {
    t.audioStems = (t.audioStems ?? []).map((s) => ({ ...s, path: join(files, s.fileName) }));
    t.audioPath = join(files, 'drums.wav');
  }
  return project;
}

describe('sharing in a group room', () => {
  it("the master's published share carries the room's code and reaches the other member, who is offered to receive it", { timeout: 30_000 }, async () => {
    const project = withFiles();
    const master = newSession();
    const member = newSession();
    expect(await master.create('Клавиши', 'internet')).toBe(true);
    expect(await member.join(master.code, 'Бас', null, 'internet')).toBe(true);
    await until(member, (s) => s.status === 'connected');

    render(<Window session={master} project={project} />);
    fireEvent.click(screen.getByRole('button', { name: /^Группа/ }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Поделиться репертуаром' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    await screen.findByText('Ссылка на репертуар готова', undefined, { timeout: 10_000 });

    const announced = await server.waitFor((f) => f.message?.type === 'repertoire_share');
    const token = announced.message.token as string;
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(fake.calls()).toContain('POST /api/repertoire-shares');
    const qr = screen.getByRole('img', { name: 'Получить репертуар' });
    expect(new URL(qr.getAttribute('data-text')!).search).toBe(`?share=${token}&group=${master.code}`);
    expect(master.shareToken).toBe(token);

    await act(() => until(member, (s) => s.shareToken === token));
    cleanup();
    render(<Window session={member} project={documentFixture()} />);
    fireEvent.click(screen.getByRole('button', { name: /^Группа/ }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Получить репертуар' }));
    // The receiving dialog loads what the room announced.
    await waitFor(() => expect(screen.getByText(/Аудио: 2 файла/)).toBeTruthy(), { timeout: 10_000 });
    expect(fake.calls()).toContain(`GET /api/repertoire-shares/${token}`);
  });

  it("outside a room, the window's dialog publishes a link without a room code and receives into the folder picked", { timeout: 30_000 }, async () => {
    const project = withFiles();
    const changes: string[] = [];
    let applied: RepertoireDocument | null = null;
    const binding: ShareBinding = {
      project,
      folder: '/old/library',
      desktop: true,
      storeFolder: (folder) => changes.push(`folder ${folder}`),
      applyRepertoire: (doc) => {
        changes.push('apply');
        applied = doc;
      },
    };
    function Holder() {
      useShareDialog(binding);
      return null;
    }
    const holder = render(<Holder />);
    const Dialog = registeredShareDialog();
    if (!Dialog) throw new Error('no sharing dialog registered');

    const sending = render(<Dialog mode="send" token={null} lang="ru" room={null} onClose={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    await screen.findByText('Ссылка на репертуар готова', undefined, { timeout: 10_000 });
    const link = new URL(screen.getByRole('img', { name: 'Получить репертуар' }).getAttribute('data-text')!);
    const token = link.searchParams.get('share') ?? '';
    expect(link.search).toBe(`?share=${token}`);
    sending.unmount();

    const into = mkdtempSync(join(dir, 'into-'));
    picked.folder = into;
    try {
      render(<Dialog mode="receive" token={token} lang="ru" room={null} onClose={() => {}} />);
      fireEvent.click(await screen.findByRole('button', { name: 'Скачать сет-листы и аудио' }, { timeout: 10_000 }));
      await screen.findByText('Репертуар получен', undefined, { timeout: 10_000 });
    } finally {
      picked.folder = null;
    }
    // The folder dialog opened on the window's library folder.
    expect(picked.asked).toMatchObject({ directory: true, defaultPath: '/old/library' });
    expect(changes).toEqual([`folder ${into}`, 'apply']);
    expect(readFileSync(join(into, 'drums.wav'), 'utf8')).toBe('DRUMS');
    expect((applied as RepertoireDocument | null)?.tracks.t1.audioStems?.map((s) => s.path)).toEqual([join(into, 'drums.wav'), join(into, 'bass.wav')]);
    expect(localStorage.getItem('tessaro:before-shared-repertoire')).toBe(JSON.stringify(project));
    // The window gone, the group panel has no dialog bound to it.
    holder.unmount();
    expect(registeredShareDialog()).toBeNull();
  });
});
