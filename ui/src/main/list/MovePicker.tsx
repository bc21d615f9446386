// The bulk bar's "Переместить": a folder picker above the button with "Все записи", the
// workspace's folders (subfolders under their parent) and a filter by name.
import { useQuery } from '@tanstack/react-query';
import { Folder as FolderIcon, FolderInput, Inbox } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { foldersQuery } from '../app/workspaces';
import { pickerFolders } from './moveRules';

interface Placement {
  side: 'up' | 'down';
  listHeight: number;
}

/** The picker's height besides its list: the filter, paddings and the gap to the button. */
const PICKER_CHROME_PX = 72;

export function MoveButton({ orgGuid, disabled, onPick }: { orgGuid: string | null; disabled: boolean; onPick: (folderGuid: string | null) => void }) {
  const { t } = useTranslation('conferences');
  const [open, setOpen] = useState<Placement | null>(null);
  const box = useRef<HTMLDivElement>(null);
  // The picker opens on the side of the button with more room (the bar sits low in a long list,
  // high in a short one), its list no taller than that room.
  const toggle = () => {
    if (open || !box.current) {
      setOpen(null);
      return;
    }
    const r = box.current.getBoundingClientRect();
    const above = r.top;
    const below = window.innerHeight - r.bottom;
    const room = Math.max(above, below) - PICKER_CHROME_PX;
    setOpen({ side: above >= below ? 'up' : 'down', listHeight: Math.max(120, Math.min(260, room)) });
  };

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) setOpen(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(null);
    };
    window.addEventListener('pointerdown', outside, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <div className="mk-move" ref={box}>
      <button
        type="button"
        className="mk-button mk-button-secondary"
        data-testid="bulk-move"
        aria-expanded={open !== null}
        disabled={disabled}
        onClick={toggle}
      >
        <FolderInput size={16} aria-hidden /> {t('move.button')}
      </button>
      {open && (
        <MovePicker
          orgGuid={orgGuid}
          placement={open}
          onPick={(folderGuid) => {
            setOpen(null);
            onPick(folderGuid);
          }}
        />
      )}
    </div>
  );
}

function MovePicker({
  orgGuid,
  placement,
  onPick,
}: {
  orgGuid: string | null;
  placement: Placement;
  onPick: (folderGuid: string | null) => void;
}) {
  const { t } = useTranslation('conferences');
  const folders = useQuery(foldersQuery(orgGuid));
  const [filter, setFilter] = useState('');
  const needle = filter.trim().toLocaleLowerCase();
  const all = t('move.all');
  const showAll = needle === '' || all.toLocaleLowerCase().includes(needle);
  const shown = pickerFolders(folders.data ?? [], filter);

  return (
    <div className="mk-move-picker" data-testid="move-picker" data-side={placement.side} role="dialog" aria-label={t('move.button')}>
      <input
        className="mk-move-filter"
        data-testid="move-filter"
        autoFocus
        placeholder={t('move.filter')}
        aria-label={t('move.filter')}
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      <ul className="mk-move-list" style={{ maxHeight: placement.listHeight }}>
        {showAll && (
          <li>
            <button type="button" className="mk-move-target" data-testid="move-target" data-guid="" onClick={() => onPick(null)}>
              <Inbox size={16} aria-hidden /> {all}
            </button>
          </li>
        )}
        {shown.map(({ folder, nested }) => (
          <li key={folder.guid}>
            <button
              type="button"
              className="mk-move-target"
              data-testid="move-target"
              data-guid={folder.guid}
              data-nested={nested}
              onClick={() => onPick(folder.guid)}
            >
              <FolderIcon size={16} aria-hidden /> <span>{folder.name}</span>
            </button>
          </li>
        ))}
        {!showAll && shown.length === 0 && <li className="mk-move-none mk-muted">{t('move.none')}</li>}
      </ul>
    </div>
  );
}
