// The workspace picker: the active workspace's tile and name; its panel lists the workspaces,
// the invitations waiting for the user and "Новое пространство".
import { useQuery } from '@tanstack/react-query';
import { Check, ChevronsUpDown, Plus, Settings } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { organizationsQuery } from '../app/recordings';
import {
  type Invitation,
  invitationsQuery,
  sortWorkspaces,
  workspaceDisplayName,
  workspaceInitial,
  workspaceTileColor,
} from '../app/workspaces';
import { useSession } from '../stores/session';
import { type Organization, useWorkspace } from '../stores/workspace';
import { answerInvitation, openWorkspaceSettings, switchWorkspace } from './actions';
import { NewWorkspaceDialog } from './NewWorkspaceDialog';
import { ownerLine, workspaceTypeKey } from './rules';

export function WorkspaceTile({ guid, name }: { guid: string | null; name: string }) {
  return (
    <span
      className="mk-brand-mark mk-brand-mark-small mk-ws-tile"
      data-tile={guid === null ? undefined : workspaceTileColor(guid)}
      aria-hidden
    >
      {guid === null ? 'M' : workspaceInitial(name)}
    </span>
  );
}

function Invitations({ list, userId, personal }: { list: Invitation[]; userId: number | string | null; personal: string }) {
  const { t } = useTranslation('workspaces');
  const [running, setRunning] = useState(false);
  const answer = async (inv: Invitation, accept: boolean, name: string) => {
    setRunning(true);
    try {
      await answerInvitation(inv, accept, name);
    } finally {
      setRunning(false);
    }
  };
  return (
    <section className="mk-ws-section" aria-label={t('sidebar.invites.title')}>
      <p className="mk-ws-heading">{t('sidebar.invites.title')}</p>
      {list.map((inv) => {
        const name = workspaceDisplayName(inv, userId, personal);
        const owner = ownerLine(inv.owner, (n, email) => t('sidebar.invites.owner', { name: n, email }));
        return (
          <div key={inv.guid} className="mk-ws-invite" data-testid="invitation" data-guid={inv.guid}>
            <WorkspaceTile guid={inv.guid} name={name} />
            <div className="mk-ws-text">
              <span className="mk-ws-name" title={name}>{name}</span>
              {owner && <span className="mk-ws-sub">{owner}</span>}
            </div>
            <div className="mk-ws-invite-buttons">
              <button
                type="button"
                className="mk-button mk-button-primary mk-button-compact"
                data-testid="invitation-accept"
                disabled={running}
                onClick={() => void answer(inv, true, name)}
              >
                {t('sidebar.invites.accept')}
              </button>
              <button
                type="button"
                className="mk-button mk-button-secondary mk-button-compact"
                data-testid="invitation-decline"
                disabled={running}
                onClick={() => void answer(inv, false, name)}
              >
                {t('sidebar.invites.decline')}
              </button>
            </div>
          </div>
        );
      })}
    </section>
  );
}

export function WorkspacePicker({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation('workspaces');
  const user = useSession((s) => s.user);
  const userId = user?.id ?? null;
  const activeGuid = useWorkspace((s) => s.activeOrgGuid);
  const activeName = useWorkspace((s) => s.activeOrgName);
  const organizations = useQuery({ ...organizationsQuery, enabled: !!user });
  // Invitations are asked for while a user is signed in; nothing tells the page earlier whether
  // the service sells subscriptions.
  const invitations = useQuery({ ...invitationsQuery, enabled: !!user });
  const [open, setOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const personal = t('sidebar.personal');

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('pointerdown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  const list: Organization[] = Array.isArray(organizations.data) ? organizations.data : [];
  const sorted = sortWorkspaces(list, userId, personal);
  const active = list.find((o) => o.guid === activeGuid);
  const shownName = active ? workspaceDisplayName(active, userId, personal) : (activeName ?? '');
  const pending: Invitation[] = Array.isArray(invitations.data) ? invitations.data : [];

  const choose = (org: Organization, settings: boolean) => {
    setOpen(false);
    if (settings) openWorkspaceSettings(org);
    else switchWorkspace(org);
  };

  return (
    <div className="mk-ws" ref={root}>
      <button
        type="button"
        className="mk-workspace"
        data-testid="workspace-picker"
        aria-expanded={open}
        aria-label={collapsed ? t('sidebar.picker.open') : undefined}
        title={shownName}
        onClick={() => setOpen(!open)}
      >
        <WorkspaceTile guid={activeGuid} name={shownName} />
        {!collapsed && <span className="mk-workspace-name">{shownName}</span>}
        {pending.length > 0 && (
          <span className="mk-ws-badge" title={t('sidebar.picker.invitations', { count: pending.length })}>
            {pending.length}
          </span>
        )}
        {!collapsed && <ChevronsUpDown size={14} className="mk-ws-chevron" aria-hidden />}
      </button>
      {open && (
        <div className="mk-ws-panel" role="dialog" aria-label={t('sidebar.picker.title')} data-testid="workspace-panel">
          <p className="mk-ws-heading">{t('sidebar.picker.title')}</p>
          <div className="mk-ws-list">
            {sorted.map((org) => {
              const name = workspaceDisplayName(org, userId, personal);
              const typeKey = workspaceTypeKey(org.type);
              const isActive = org.guid === activeGuid;
              return (
                <div
                  key={org.guid}
                  className="mk-ws-option"
                  data-testid="workspace-option"
                  data-guid={org.guid}
                  data-active={isActive}
                  onClick={() => choose(org, false)}
                >
                  <button type="button" className="mk-ws-choose" aria-current={isActive || undefined}>
                    <WorkspaceTile guid={org.guid} name={name} />
                    <span className="mk-ws-text">
                      <span className="mk-ws-name" title={name}>{name}</span>
                      <span className="mk-ws-sub">{typeKey ? t(`sidebar.picker.type.${typeKey}`) : (org.type ?? '')}</span>
                    </span>
                    {isActive && <Check size={16} className="mk-ws-check" aria-label={t('sidebar.picker.active')} />}
                  </button>
                  <button
                    type="button"
                    className="mk-icon-button"
                    data-testid="workspace-settings"
                    data-guid={org.guid}
                    title={t('sidebar.picker.settings')}
                    aria-label={t('sidebar.picker.settings')}
                    onClick={(e) => {
                      e.stopPropagation();
                      choose(org, true);
                    }}
                  >
                    <Settings size={16} aria-hidden />
                  </button>
                </div>
              );
            })}
          </div>
          {pending.length > 0 && <Invitations list={pending} userId={userId} personal={personal} />}
          <button
            type="button"
            className="mk-ws-new"
            data-testid="workspace-new"
            onClick={() => {
              setOpen(false);
              setCreating(true);
            }}
          >
            <Plus size={16} aria-hidden /> {t('sidebar.picker.new')}
          </button>
        </div>
      )}
      <NewWorkspaceDialog open={creating} onClose={() => setCreating(false)} />
    </div>
  );
}
